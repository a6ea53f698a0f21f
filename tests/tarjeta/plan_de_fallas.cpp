// What the tests ask the card to do wrong: leave the reader (at a given command, on a signal, on a
// word in a control file), come back, and answer like cards that only ever say "wrong PIN" once
// blocked.
#include "plan_de_fallas.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "comun.h"
#include "palabras_de_estado.h"

namespace emulador {
namespace {

// The commands --sacar-en counts, by the name it takes.
struct ClaseQueCuenta {
  const char* nombre;
  Clase clase;
  bool soloUltimaPieza;  // a GENERAL AUTHENTICATE's last piece: the signature itself
};

// "ga" and "firma" share a class but count differently: a GENERAL AUTHENTICATE chained in three
// pieces adds 3 to "ga" and 1 to "firma", whose piece has no chaining bit.
constexpr ClaseQueCuenta kClasesQueCuentan[] = {
    {"select", Clase::Select, false},
    {"getdata", Clase::GetData, false},
    {"getresponse", Clase::GetResponse, false},
    {"consulta", Clase::Consulta, false},
    {"verify", Clase::Verify, false},
    {"ga", Clase::GA, false},
    {"firma", Clase::GA, true},
};

constexpr const char* kPalabraFuera = "fuera";
constexpr const char* kPalabraDentro = "dentro";

}  // namespace

SacarEn LeerSacarEn(const std::string& valor) {
  SacarEn s;
  const auto p1 = valor.find(':');
  if (p1 == std::string::npos) Morir("--sacar-en CLASE:N[:despues]");
  s.clase = valor.substr(0, p1);
  const auto p2 = valor.find(':', p1 + 1);
  // For "ga:2:despues", p1 is 2 and p2 is 4, so the number is the one character between them.
  // Without a second colon it runs to the end.
  s.n = std::stoi(valor.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1));
  s.despues = p2 != std::string::npos && valor.substr(p2 + 1) == "despues";
  return s;
}

PlanDeFallas::PlanDeFallas(AjustesDelPlan ajustes) : a_(std::move(ajustes)) {
  sigset_t conjunto;
  sigemptyset(&conjunto);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&conjunto, s);
  // Blocked signals stay pending for the signalfd to read; unblocked, SIGUSR1 would by default end
  // the process.
  sigprocmask(SIG_BLOCK, &conjunto, nullptr);
  senales_ = signalfd(-1, &conjunto, SFD_CLOEXEC);
  if (senales_ < 0) Morir("signalfd");
}

PlanDeFallas::~PlanDeFallas() {
  if (senales_ >= 0) close(senales_);
}

uint16_t PlanDeFallas::RespuestaBloqueada() const {
  return a_.bloqueo63C0 ? QuedanIntentos(0) : kBloqueado;
}

// Reads a_.sacarEn unchecked, so AlComando tests that it is set first.
bool PlanDeFallas::cuenta(Clase clase, const Apdu& a) const {
  for (const auto& c : kClasesQueCuentan) {
    if (a_.sacarEn->clase == c.nombre)
      return clase == c.clase && (!c.soloUltimaPieza || !a.Encadenado());
  }
  return false;  // a class no command has
}

Salida PlanDeFallas::AlComando(Clase clase, const Apdu& a) {
  // The order matters: vistos_ grows only for commands that count. With n = 2 the first stays, the
  // second triggers and the third stays, so the card leaves at most once this way.
  if (!a_.sacarEn || !cuenta(clase, a) || ++vistos_ != a_.sacarEn->n) return Salida::Quedarse;
  if (!a_.sacarEn->despues) return Salida::SinResponder;
  salirTrasResponder_ = true;
  return Salida::Quedarse;
}

bool PlanDeFallas::SaleTrasResponder(bool quedaRespuesta) {
  // While part of the answer waits for GET RESPONSE the mark is kept, and a later call makes the
  // card leave.
  if (!salirTrasResponder_ || quedaRespuesta) return false;
  salirTrasResponder_ = false;
  return true;
}

void PlanDeFallas::ProgramarVuelta() {
  if (a_.volverTrasMs >= 0) {
    volverA_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_.volverTrasMs);
  }
}

std::vector<Pedido> PlanDeFallas::Revisar() {
  std::vector<Pedido> pedidos;
  struct stat st {};
  if (!a_.control.empty() && stat(a_.control.c_str(), &st) == 0) {
    std::ifstream f(a_.control);
    std::string palabra;
    f >> palabra;
    // Only a change of word acts, so a "fuera" left in the file does not pull the card out again
    // on each pass. An emptied file counts as a change too, which lets the same word work twice.
    if (palabra != ultimoControl_) {
      ultimoControl_ = palabra;
      if (palabra == kPalabraFuera) pedidos.push_back({Orden::Sacar, "control"});
      if (palabra == kPalabraDentro) pedidos.push_back({Orden::Poner, "control"});
    }
  }
  // The maximum time point means no return is pending; setting it again makes each programmed
  // return happen once.
  if (std::chrono::steady_clock::now() >= volverA_) {
    volverA_ = std::chrono::steady_clock::time_point::max();
    pedidos.push_back({Orden::Poner, "tiempo"});
  }
  return pedidos;
}

std::optional<Pedido> PlanDeFallas::LeerSenal() {
  signalfd_siginfo si{};
  if (read(senales_, &si, sizeof si) != sizeof si) return std::nullopt;
  if (si.ssi_signo == SIGUSR1) return Pedido{Orden::Sacar, "señal"};
  if (si.ssi_signo == SIGUSR2) return Pedido{Orden::Poner, "señal"};
  // Of the five signals in the set, SIGTERM, SIGINT and SIGHUP are left here.
  return Pedido{Orden::Terminar, "fin"};
}

}  // namespace emulador
