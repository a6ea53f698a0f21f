// tarjeta_piv: a PIV smart card for the tests, in the virtual reader of
// vsmartcard's vpcd (which pcscd loads as a reader driver); this file reads
// the command line and runs the card, its link and its fault plan together.
//
//   tarjeta_piv [--host 127.0.0.1] [--puerto 35963]
//               [--clave-9a PEM --cert-9a PEM|DER] [--clave-9c PEM --cert-9c PEM|DER]
//               [--pin PIN | --pin-archivo F] [--puk PUK | --puk-archivo F]
//               [--intentos N] [--intentos-puk N] [--bloqueo-63c0] [--guid HEX32]
//               [--log ARCHIVO] [--control ARCHIVO] [--fuera]
//               [--sacar-en CLASE:N[:despues]] [--volver-tras MS]
//
// The card is in the reader while its TCP connection to vpcd is open: SIGUSR1
// pulls it out (closes the connection), SIGUSR2 puts it back (connects
// again); so does writing "fuera" or "dentro" to the --control file. With
// --fuera it starts out of the reader. --sacar-en pulls it out at the Nth
// command of a class (select, getdata, getresponse, consulta = VERIFY without
// a PIN, verify = VERIFY with a PIN, ga = any GENERAL AUTHENTICATE piece,
// firma = the last piece of a GENERAL AUTHENTICATE): without ":despues" the
// command gets no answer (a card pulled out mid-command), with it the card
// answers the command in full (its GET RESPONSEs included) and then leaves.
// --volver-tras puts it back that many ms after such a pull.
//
// The PIN blocks after --intentos wrong ones; a blocked card answers 6983, or
// with --bloqueo-63c0 like cards that only ever say "wrong PIN" (63C0), even
// to the right one.
//
// Every command APDU is logged as one line: milliseconds since start, class,
// header, the object or key, data and answer lengths, status word. PINs are
// never logged. Lines beginning with '#' are reader events.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "apdu.h"
#include "claves.h"
#include "comun.h"
#include "enlace.h"
#include "palabras_de_estado.h"
#include "plan_de_fallas.h"
#include "registro.h"
#include "tarjeta.h"
#include "tlv.h"

namespace {

using namespace emulador;

struct Argumentos {
  std::string host = "127.0.0.1";
  int puerto = 35963;
  std::string log;
  AjustesDeTarjeta tarjeta;
  AjustesDelPlan plan;
};

// The reader's power controls and the event each one logs.
struct Encendido {
  uint8_t control;
  const char* evento;
};

constexpr Encendido kEncendidos[] = {
    {kControlApagar, "apagada"},
    {kControlEncender, "encendida"},
    {kControlReiniciar, "reiniciada"},
};

// How long to wait before reconnecting when the reader went away.
constexpr useconds_t kEsperaTrasCierreUs = 100'000;

std::string primeraLinea(const std::string& s) {
  const auto fin = s.find_first_of("\r\n");
  return fin == std::string::npos ? s : s.substr(0, fin);
}

Argumentos leerArgumentos(int argc, char** argv) {
  Argumentos r;
  AjustesDeTarjeta& t = r.tarjeta;
  AjustesDelPlan& p = r.plan;
  t.guid = DeHex("5345004C4C4F4D4152000000000000A1");
  std::string clave9a, cert9a, clave9c, cert9c;
  // The switches that take a value, and what each does with it.
  const std::pair<const char*, std::function<void(const std::string&)>> conValor[] = {
      {"--host", [&](const std::string& v) { r.host = v; }},
      {"--puerto", [&](const std::string& v) { r.puerto = std::stoi(v); }},
      {"--clave-9a", [&](const std::string& v) { clave9a = v; }},
      {"--cert-9a", [&](const std::string& v) { cert9a = v; }},
      {"--clave-9c", [&](const std::string& v) { clave9c = v; }},
      {"--cert-9c", [&](const std::string& v) { cert9c = v; }},
      {"--pin", [&](const std::string& v) { t.pin = v; }},
      {"--pin-archivo", [&](const std::string& v) { t.pin = primeraLinea(LeerArchivo(v)); }},
      {"--puk", [&](const std::string& v) { t.puk = v; }},
      {"--puk-archivo", [&](const std::string& v) { t.puk = primeraLinea(LeerArchivo(v)); }},
      {"--intentos", [&](const std::string& v) { t.intentos = std::stoi(v); }},
      {"--intentos-puk", [&](const std::string& v) { t.intentosPuk = std::stoi(v); }},
      {"--guid", [&](const std::string& v) { t.guid = DeHex(v); }},
      {"--log", [&](const std::string& v) { r.log = v; }},
      {"--control", [&](const std::string& v) { p.control = v; }},
      {"--volver-tras", [&](const std::string& v) { p.volverTrasMs = std::stoi(v); }},
      {"--sacar-en", [&](const std::string& v) { p.sacarEn = LeerSacarEn(v); }},
  };
  const std::pair<const char*, bool*> banderas[] = {
      {"--bloqueo-63c0", &p.bloqueo63C0},
      {"--fuera", &p.fuera},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto bandera =
        std::ranges::find_if(banderas, [&](const auto& b) { return a == b.first; });
    if (bandera != std::end(banderas)) {
      *bandera->second = true;
      continue;
    }
    const auto opcion = std::ranges::find_if(conValor, [&](const auto& o) { return a == o.first; });
    if (opcion == std::end(conValor)) Morir("argumento desconocido: " + a);
    if (i + 1 >= argc) Morir("falta el valor de " + a);
    opcion->second(argv[++i]);
  }
  if (t.pin.size() < 1 || t.pin.size() > 8) Morir("el PIN tiene de 1 a 8 caracteres");
  if (t.puk.size() < 1 || t.puk.size() > 8) Morir("el PUK tiene de 1 a 8 caracteres");
  if (t.intentos < 1 || t.intentos > 15 || t.intentosPuk < 1 || t.intentosPuk > 15) {
    Morir("los intentos van de 1 a 15");
  }
  if (t.guid.size() != 16) Morir("el GUID tiene 16 bytes");
  if (!clave9a.empty()) t.r9a.clave = LeerClave(clave9a);
  if (!cert9a.empty()) t.r9a.certificado = LeerCertificado(cert9a);
  if (!clave9c.empty()) t.r9c.clave = LeerClave(clave9c);
  if (!cert9c.empty()) t.r9c.certificado = LeerCertificado(cert9c);
  return r;
}

// The card in vpcd's reader, moved in and out as the fault plan asks.
class Lector {
 public:
  Lector(Argumentos args, Registro& registro, PlanDeFallas& plan)
      : registro_(registro),
        plan_(plan),
        tarjeta_(conRespuestaBloqueada(std::move(args.tarjeta), plan), registro),
        enlace_(args.host, args.puerto),
        dentro_(!plan.EmpiezaFuera()) {}

  // Runs until a signal ends the card; the program's exit status.
  int Correr() {
    for (;;) {
      for (const Pedido& p : plan_.Revisar())
        cumplir(p);
      if (dentro_ && !enlace_.Conectado() && enlace_.Conectar())
        registro_.Evento("conectada al lector");
      pollfd fds[2] = {{plan_.Senales(), POLLIN, 0}, {enlace_.Fd(), POLLIN, 0}};
      const bool conectado = enlace_.Conectado();
      const int r = poll(fds, conectado ? 2 : 1, conectado ? 100 : 50);
      if (r < 0 && errno != EINTR) Morir("poll");
      if (r <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        if (const auto p = plan_.LeerSenal(); p && !cumplir(*p)) return 0;
        continue;
      }
      if (conectado && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        atender(enlace_.Recibir());
    }
  }

 private:
  static AjustesDeTarjeta conRespuestaBloqueada(AjustesDeTarjeta t, const PlanDeFallas& plan) {
    t.respuestaBloqueada = plan.RespuestaBloqueada();
    return t;
  }

  // False when the order ends the card.
  bool cumplir(const Pedido& p) {
    switch (p.orden) {
      case Orden::Sacar:
        sacar(p.motivo);
        return true;
      case Orden::Poner:
        poner(p.motivo);
        return true;
      case Orden::Terminar:
        registro_.Evento(p.motivo);
        return false;
    }
    return true;
  }

  void sacar(const char* por) {
    enlace_.Cerrar();
    if (dentro_) registro_.Evento(std::string("sacada (") + por + ")");
    dentro_ = false;
    tarjeta_.Reiniciar();
  }

  void poner(const char* por) {
    if (!dentro_) registro_.Evento(std::string("puesta (") + por + ")");
    dentro_ = true;
  }

  void atender(const Trama& t) {
    switch (t.tipo) {
      case Trama::Tipo::LectorCerro:
        registro_.Evento("el lector cerró la conexión");
        usleep(kEsperaTrasCierreUs);
        return;
      case Trama::Tipo::Cortada:
        return;
      case Trama::Tipo::Control:
        controlar(t.datos[0]);
        return;
      case Trama::Tipo::Comando:
        contestar(t.datos);
        return;
    }
  }

  void controlar(uint8_t control) {
    if (control == kControlAtr) {
      enlace_.Enviar(Tarjeta::kAtr);
      return;
    }
    for (const auto& e : kEncendidos) {
      if (e.control != control) continue;
      registro_.Evento(e.evento);
      tarjeta_.Reiniciar();
    }
  }

  void contestar(const Bytes& m) {
    if (m.size() < 4) {
      enlace_.Enviar({kLargoIncorrecto >> 8, kLargoIncorrecto & 0xFF});
      return;
    }
    const double t0 = registro_.Ms();
    const Apdu a = Parsear(m);
    const Clase clase = Clasificar(a);
    if (plan_.AlComando(clase, a) == Salida::SinResponder) {
      registro_.SinRespuesta(t0, a, clase);
      sacar("en el comando");
      plan_.ProgramarVuelta();
      return;
    }
    enlace_.Enviar(tarjeta_.Responder(t0, a, clase));
    if (plan_.SaleTrasResponder(tarjeta_.QuedaRespuesta())) {
      sacar("tras el comando");
      plan_.ProgramarVuelta();
    }
  }

  Registro& registro_;
  PlanDeFallas& plan_;
  Tarjeta tarjeta_;
  Enlace enlace_;
  bool dentro_;
};

}  // namespace

int main(int argc, char** argv) {
  Argumentos args = leerArgumentos(argc, argv);
  Registro registro(args.log);
  PlanDeFallas plan(std::move(args.plan));
  Lector lector(std::move(args), registro, plan);
  return lector.Correr();
}
