// The real program on a real smart card stack: OpenSC's PKCS#11 module (PIV
// driver) → pcscd → vpcd's virtual reader → the emulated PIV card
// (tarjeta_piv), with pcscd and the card in their own namespaces
// (tools/tarjeta.sh), against the local test server over HTTPS. The program
// runs in a pseudo-terminal and the test types as a person would, pulling the
// card out and putting it back at chosen moments. The server checks every
// signature against the certificate it was sent; the card logs every APDU.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/diario.h"
#include "app/proceso.h"
#include "servidor/servidor.h"

extern char** environ;

namespace sellomar::prueba {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgente = SELLOMAR_BIN_TARJETA;
const std::string kAgenteProxy = SELLOMAR_BIN_TARJETA_PROXY;
const std::string kTarjetaPIV = SELLOMAR_TARJETA_PIV;
const std::string kScript = SELLOMAR_SOURCE_DIR "/tools/tarjeta.sh";
const std::string kSoftHSM = SELLOMAR_SOFTHSM_MODULE;
const std::string kPIN = "123456";
const std::string kPrompt = "PIN del token: ";
const std::string kDesconectado = "el token se desconectó — conectalo de nuevo y volvé a intentar";
const std::string kBloqueado = "token bloqueado — demasiados PINs incorrectos";

// Why the stack cannot run here; empty when it can.
std::string Impedimento() {
  if (geteuid() != 0) {
    return "hace falta root: pcscd y la tarjeta corren en sus propios namespaces de red y de montaje";
  }
  const std::pair<const char*, const char*> archivos[] = {
      {"/usr/sbin/pcscd", "pcscd"},
      {"/usr/lib/pcsc/drivers/serial/libifdvpcd.so", "vsmartcard-vpcd"},
      {SELLOMAR_OPENSC_MODULE, "opensc-pkcs11"},
      {SELLOMAR_P11KIT_PROXY, "p11-kit-modules"},
      {"/usr/bin/unshare", "util-linux"},
      {"/usr/bin/nsenter", "util-linux"},
  };
  for (const auto& [ruta, paquete] : archivos) {
    if (!fs::exists(ruta)) return std::string("falta ") + ruta + " (paquete " + paquete + ")";
  }
  if (!fs::exists("/usr/sbin/ip") && !fs::exists("/usr/bin/ip") && !fs::exists("/sbin/ip")) {
    return "falta ip (paquete iproute2)";
  }
  return "";
}

std::string Citar(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int Sh(const std::string& cmd) {
  const int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

size_t Contar(const std::string& texto, const std::string& que) {
  size_t n = 0;
  for (size_t p = texto.find(que); p != std::string::npos; p = texto.find(que, p + que.size())) ++n;
  return n;
}

// Waits until `texto` is in the file; true if it came. The bound is far
// above what a loaded machine needs.
bool EsperarEnArchivo(const std::string& ruta, const std::string& texto,
                      std::chrono::milliseconds limite = 300s) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (LeerArchivo(ruta).find(texto) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---------------------------------------------------------------- a person at a terminal

// When `texto` appears in the program's output (after what earlier steps
// matched), `accion` runs and what it returns is typed.
struct Paso {
  std::string texto;
  std::function<std::string()> accion;
};

Paso TipearPIN(const std::string& pin, std::chrono::milliseconds pausa = 0ms) {
  return {kPrompt, [pin, pausa] {
            std::this_thread::sleep_for(pausa);
            return pin + "\n";
          }};
}

struct Salida {
  int estado = -1;
  std::string out;
  size_t pedidos = 0;  // PIN prompts shown
};

// Runs argv in a pseudo-terminal with `entorno` added to (or, with an empty
// value, removed from) the environment, following `pasos`. A PIN prompt
// beyond the steps is answered with end-of-input (the user cancels).
// `alIniciar` gets the program's process id as soon as it runs.
Salida EnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& entorno,
                  std::vector<Paso> pasos, const std::function<void(pid_t)>& alIniciar = {},
                  int limiteSegundos = 300) {
  std::vector<std::string> envTxt = prueba::EntornoCon(entorno);
  std::vector<char*> envp, args;
  for (auto& e : envTxt) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copia = argv;
  for (auto& a : copia) args.push_back(a.data());
  args.push_back(nullptr);

  Salida s;
  int maestro = -1;
  const pid_t hijo = forkpty(&maestro, nullptr, nullptr, nullptr);
  if (hijo < 0) return s;
  if (hijo == 0) {
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (alIniciar) alIniciar(hijo);
  size_t desde = 0, siguiente = 0;
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(limiteSegundos);
  for (;;) {
    if (std::chrono::steady_clock::now() > fin) {
      s.out += "\n[tiempo agotado]\n";
      kill(hijo, SIGKILL);
      break;
    }
    pollfd p{maestro, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r < 0) break;
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = read(maestro, buf, sizeof buf);
    if (n <= 0) break;
    s.out.append(buf, static_cast<size_t>(n));
    for (;;) {
      std::string teclas;
      if (siguiente < pasos.size()) {
        const size_t pos = s.out.find(pasos[siguiente].texto, desde);
        if (pos == std::string::npos) break;
        desde = pos + pasos[siguiente].texto.size();
        teclas = pasos[siguiente].accion();
        ++siguiente;
      } else {
        const size_t pos = s.out.find(kPrompt, desde);
        if (pos == std::string::npos) break;
        desde = pos + kPrompt.size();
        teclas = "\x04";
      }
      if (!teclas.empty()) (void)!write(maestro, teclas.data(), teclas.size());
    }
  }
  int estado = 0;
  waitpid(hijo, &estado, 0);
  close(maestro);
  s.estado = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + (WIFSIGNALED(estado) ? WTERMSIG(estado) : 0);
  s.pedidos = Contar(s.out, kPrompt);
  return s;
}

// ---------------------------------------------------------------- the fixture

class Tarjeta : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    impedimento_ = Impedimento();
    if (!impedimento_.empty()) return;
    char plantilla[] = "/tmp/sellomar-tarjeta.XXXXXX";  // pcscd's socket path stays short
    ASSERT_NE(mkdtemp(plantilla), nullptr);
    dir_ = plantilla;
    // Card A: the signature certificate (9C) outlives the authentication one
    // (9A). Card B: the other way round.
    ASSERT_EQ(Sh("bash " + Citar(kScript) + " claves " + Citar(dir_ + "/a") + " --vence-9a 200 >/dev/null"), 0);
    ASSERT_EQ(Sh("bash " + Citar(kScript) + " claves " + Citar(dir_ + "/b") + " --vence-9a 730 >/dev/null"), 0);
    // Card C: B's dates, its authentication certificate a logon one (no
    // keyUsage; client authentication and smart-card logon).
    ASSERT_EQ(Sh("bash " + Citar(kScript) + " claves " + Citar(dir_ + "/c") +
                 " --vence-9a 730 --inicio-de-sesion >/dev/null"),
              0);
    // p11-kit's registry as a package leaves it: OpenSC's module alone.
    fs::create_directories(dir_ + "/modulos");
    std::ofstream(dir_ + "/modulos/opensc-pkcs11.module") << "module: " SELLOMAR_OPENSC_MODULE "\n";
    ASSERT_EQ(Sh("TARJETA_PIV=" + Citar(kTarjetaPIV) + " bash " + Citar(kScript) + " iniciar " +
                 Citar(pila()) + " " + ArgumentosTarjeta("a") + " >/dev/null"),
              0);
  }

  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    Sh("bash " + Citar(kScript) + " detener " + Citar(pila()));
    fs::remove_all(dir_);
    dir_.clear();
  }

  void SetUp() override {
    if (!impedimento_.empty()) {
      // CI asks for the card tests: there a missing piece is a failure.
      if (std::getenv("SELLOMAR_EXIGIR_TARJETA") != nullptr) FAIL() << impedimento_;
      GTEST_SKIP() << impedimento_;
    }
    std::string motivo;
    servidor_ = ServidorHTTPS(0, motivo);
    ASSERT_NE(servidor_, nullptr) << motivo;
  }

  static std::string pila() { return dir_ + "/pila"; }
  static std::string apdus() { return pila() + "/apdus.log"; }

  static std::string ArgumentosTarjeta(const std::string& claves, const std::string& extra = "") {
    const std::string c = dir_ + "/" + claves + "/claves/";
    return "--clave-9a " + Citar(c + "9a.key") + " --cert-9a " + Citar(c + "9a.pem") + " --clave-9c " +
           Citar(c + "9c.key") + " --cert-9c " + Citar(c + "9c.pem") + " --pin " + kPIN + " --intentos 3 " +
           extra;
  }

  // A fresh card (PIN tries full) in the reader, holding card `claves`' keys;
  // `extra` are more of its arguments. Its APDU log starts empty.
  void NuevaTarjeta(const std::string& extra = "", const std::string& claves = "a") {
    fs::remove(apdus());
    ASSERT_EQ(Sh("TARJETA_PIV=" + Citar(kTarjetaPIV) + " bash " + Citar(kScript) + " tarjeta " +
                 Citar(pila()) + " " + ArgumentosTarjeta(claves, extra)),
              0);
  }

  static pid_t PidTarjeta() { return static_cast<pid_t>(std::stol(LeerArchivo(pila() + "/tarjeta.pid"))); }
  static void Sacar() { kill(PidTarjeta(), SIGUSR1); }
  static void Poner() { kill(PidTarjeta(), SIGUSR2); }

  // Puts the card back and waits until pcscd powered it on again.
  static void PonerYEsperar() {
    const size_t antes = Contar(LeerArchivo(apdus()), "encendida");
    Poner();
    for (int i = 0; i < 200 && Contar(LeerArchivo(apdus()), "encendida") <= antes; ++i) {
      std::this_thread::sleep_for(25ms);
    }
  }

  // The card's commands of one class since it started.
  static size_t APDUs(const std::string& clase) { return Contar(LeerArchivo(apdus()), " " + clase + " "); }

  // The program on `link`, following `pasos`; through p11-kit's proxy (with
  // OpenSC registered as a package does it) when `proxy`.
  Salida Firmar(const std::string& link, std::vector<Paso> pasos, bool proxy = false,
                const std::function<void(pid_t)>& alIniciar = {}) {
    std::vector<std::string> argv = {kAgente, link};
    if (proxy) argv = {"/bin/bash", kScript, "registrados", dir_ + "/" + modulos_, "--", kAgenteProxy, link};
    std::map<std::string, std::string> entorno = {{"HOME", home_.ruta()},
                                                  {"TMPDIR", home_.ruta()},
                                                  {"XDG_STATE_HOME", ""},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""},
                                                  {"SELLOMAR_TERMINAL", "1"},
                                                  {"PCSCLITE_CSOCK_NAME", pila() + "/run/pcscd.comm"}};
    entorno.insert(entornoExtra_.begin(), entornoExtra_.end());
    return EnTerminal(argv, entorno, std::move(pasos), alIniciar);
  }

  std::string RutaDelLog() const { return home_.ruta() + kLogBajoHome; }
  std::string Log() const { return LeerArchivo(RutaDelLog()); }
  std::vector<std::string> Puts() const { return MensajesAlStorage(*servidor_); }

  static std::string Certificado(const std::string& claves, const std::string& ranura) {
    return LeerArchivo(dir_ + "/" + claves + "/claves/" + ranura + ".der");
  }

  // What the server hears when a batch fails after the token was found.
  static std::vector<std::string> TandaFallida(const Servidor::Tanda& t, bool conCertificado) {
    std::vector<std::string> v;
    if (conCertificado) v.push_back(t.sessionid + ":CERT:");
    for (const auto& d : t.docs) v.push_back(d.sessionid + ":CANCEL");
    v.push_back(t.sessionid + ":BATCH_FAILED");
    return v;
  }

  static std::vector<std::string> Documentos(int n) {
    std::vector<std::string> v;
    for (int i = 1; i <= n; ++i) v.push_back("Expediente " + std::to_string(i));
    return v;
  }

  // A batch of `n` signed with the 9C key of card `claves` in one run, the
  // PIN typed once.
  void TandaFirmada(int n, bool proxy = false, const std::string& claves = "a") {
    const auto t = servidor_->CrearTanda(Documentos(n));
    const auto s = Firmar(t.link, {TipearPIN(kPIN)}, proxy);
    EXPECT_EQ(s.estado, 0) << s.out << Log();
    EXPECT_EQ(Puts(), (std::vector<std::string>{t.sessionid + ":CERT:", t.sessionid + ":SIGS:"})) << Log();
    const auto firmas = servidor_->Firmas(t.sessionid);
    EXPECT_TRUE(firmas.todasOk) << ::testing::PrintToString(firmas.errores);
    EXPECT_EQ(firmas.verificadas, n);
    EXPECT_EQ(servidor_->Certificado(t.sessionid).value_or(""), Certificado(claves, "9c"));
    EXPECT_EQ(s.pedidos, 1u) << s.out;
  }

  static std::string impedimento_;
  static std::string dir_;
  // The p11-kit registry the proxy runs with (a folder under dir_), and more
  // of the program's environment.
  std::string modulos_ = "modulos";
  std::map<std::string, std::string> entornoExtra_;
  CarpetaTemporal home_;
  std::unique_ptr<Servidor> servidor_;
};

std::string Tarjeta::impedimento_;
std::string Tarjeta::dir_;

// ---------------------------------------------------------------- signing

// The signature key asks for the PIN at every use: the card gets it before
// each signature, the person types it once.
TEST_F(Tarjeta, UnDocumentoYUnaTandaDeCincuentaConLaClaveDeFirma) {
  NuevaTarjeta();
  const auto f = servidor_->CrearFirma("Resolución 7/2026");
  const auto s = Firmar(f.link, {TipearPIN(kPIN)});
  EXPECT_EQ(s.estado, 0) << s.out << Log();
  EXPECT_EQ(Puts(), (std::vector<std::string>{f.sessionid + ":CERT:", f.sessionid + ":SIGS:"}));
  EXPECT_EQ(servidor_->Firmas(f.sessionid).verificadas, 1);
  EXPECT_EQ(servidor_->Certificado(f.sessionid).value_or(""), Certificado("a", "9c"));
  EXPECT_EQ(s.pedidos, 1u) << s.out;
  EXPECT_EQ(s.out.find("Error al firmar"), std::string::npos) << s.out;
  EXPECT_EQ(LeerArchivo(apdus()).find("sw=6982"), std::string::npos) << "a signature without the PIN";

  servidor_->LimpiarDiario();
  NuevaTarjeta();
  TandaFirmada(50);
  EXPECT_GE(APDUs("VERIFY"), 50u) << "the PIN before each signature";
  EXPECT_EQ(Contar(LeerArchivo(apdus()), " GENERAL-AUTHENTICATE 0087079C"), 50u);
  EXPECT_NE(Log().find("la clave del token pide el PIN en cada firma"), std::string::npos) << Log();
}

// OpenSC registered with p11-kit as its package does it, the program loading
// p11-kit's proxy.
TEST_F(Tarjeta, TandaPorElProxyDeP11Kit) {
  NuevaTarjeta();
  TandaFirmada(10, true);
}

// A card whose authentication certificate (9A, client authentication only)
// expires after its signature certificate (9C, non-repudiation): documents
// are signed with the signature key.
// The same with a logon certificate, whose purpose only its
// extendedKeyUsage tells.
TEST_F(Tarjeta, FirmaConLaClaveDeFirmaAunqueLaDeAutenticacionVenzaDespues) {
  for (const char* claves : {"b", "c"}) {
    SCOPED_TRACE(claves);
    servidor_->LimpiarDiario();
    NuevaTarjeta("", claves);
    TandaFirmada(3, false, claves);
    EXPECT_EQ(Contar(LeerArchivo(apdus()), " GENERAL-AUTHENTICATE 0087079A"), 0u);
  }
}

// ---------------------------------------------------------------- wrong PINs

// Three wrong PINs block the card, whichever way it answers once blocked:
// the last dialog warns, the run ends with the blocked message (never another
// dialog), and the next run with the right PIN ends the same way.
TEST_F(Tarjeta, PINesEquivocadosHastaBloquear) {
  struct Caso {
    const char* nombre;
    const char* argumentos;
    bool contesta6983;  // once blocked; else 63C0, as to a wrong PIN
  };
  const Caso casos[] = {{"bloqueada contesta 6983", "", true},
                        {"bloqueada contesta 63C0", "--bloqueo-63c0", false}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor_->LimpiarDiario();
    NuevaTarjeta(c.argumentos);
    const auto t = servidor_->CrearTanda(Documentos(2));
    const auto s = Firmar(t.link, {TipearPIN("000000"), TipearPIN("111111"), TipearPIN("222222"),
                                   TipearPIN(kPIN)});
    EXPECT_EQ(s.pedidos, 3u) << s.out;
    EXPECT_EQ(Contar(s.out, "PIN INCORRECTO. Intentá de nuevo."), 2u) << s.out;
    EXPECT_NE(s.out.find("Atención: si el próximo PIN es incorrecto, el token se bloquea."), std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find(kBloqueado), std::string::npos) << s.out;
    EXPECT_EQ(Puts(), TandaFallida(t, false));
    EXPECT_EQ(APDUs("VERIFY"), 3u);
    const std::string log = Log();
    for (int i = 1; i <= 3; ++i) {
      EXPECT_NE(log.find("Login intento " + std::to_string(i) + ":"), std::string::npos) << log;
    }

    // Blocked: the right PIN does not sign and is not called wrong.
    servidor_->LimpiarDiario();
    const auto t2 = servidor_->CrearTanda(Documentos(2));
    const auto s2 = Firmar(t2.link, {TipearPIN(kPIN)});
    EXPECT_NE(s2.out.find(kBloqueado), std::string::npos) << s2.out;
    EXPECT_EQ(s2.out.find("PIN INCORRECTO"), std::string::npos) << s2.out;
    EXPECT_LE(s2.pedidos, 1u) << s2.out;
    EXPECT_EQ(Puts(), TandaFallida(t2, false));
    // The card blocked the way this case asked for.
    const std::string apdusDelCaso = LeerArchivo(apdus());
    EXPECT_EQ(apdusDelCaso.find("sw=6983") != std::string::npos, c.contesta6983) << apdusDelCaso;
  }
}

// ---------------------------------------------------------------- pulled out

// The card pulled out at each step of a batch of three: the person reads that
// the token was disconnected (never a driver's code), the server hears the
// batch failed (or, once every signature is made, gets them), and with the
// card back in the next run signs.
TEST_F(Tarjeta, SacadaEnCadaPaso) {
  enum class Momento { AntesDelPIN, EnElPIN, EnElLogin, EsperandoDigests, EnUnaFirma, EntreFirmas, EnElEnvio };
  struct Caso {
    const char* nombre;
    Momento momento;
    std::string argumentos;  // the card's own pull-out, if any
    bool firmada;            // the signatures were all made: the run succeeds
    bool conCertificado;     // the certificate was sent before the pull
    bool vuelve = false;     // pulled before the login took: put back when asked, one run signs
  };
  const Caso casos[] = {
      {"antes del PIN", Momento::AntesDelPIN, "", true, true, true},
      {"en el pedido del PIN", Momento::EnElPIN, "", true, true, true},
      {"durante el login", Momento::EnElLogin, "--sacar-en verify:1", true, true, true},
      {"esperando los digests", Momento::EsperandoDigests, "", false, true},
      {"durante una firma", Momento::EnUnaFirma, "--sacar-en ga:3", false, true},
      {"entre dos firmas", Momento::EntreFirmas, "--sacar-en firma:1:despues", false, true},
      {"durante el envío final", Momento::EnElEnvio, "--sacar-en firma:3:despues", true, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor_->LimpiarDiario();
    servidor_->QuitarFallas();
    fs::remove(RutaDelLog());
    NuevaTarjeta(c.argumentos);
    const auto t = servidor_->CrearTanda(Documentos(3));
    std::vector<Paso> pasos;
    std::thread vigia;
    switch (c.momento) {
      case Momento::AntesDelPIN:
        // Pulled once the token was read; the PIN typed a second later.
        vigia = std::thread([this] {
          if (EsperarEnArchivo(RutaDelLog(), "Token detectado")) Sacar();
        });
        pasos = {TipearPIN(kPIN, 1000ms)};
        break;
      case Momento::EnElPIN:
        pasos = {{kPrompt, [] {
                    Sacar();
                    std::this_thread::sleep_for(1000ms);
                    return kPIN + "\n";
                  }}};
        break;
      case Momento::EsperandoDigests:
        servidor_->SiemprePendiente(t.manifest);
        vigia = std::thread([this, &t] {
          const auto fin = std::chrono::steady_clock::now() + 300s;
          while (std::chrono::steady_clock::now() < fin && !servidor_->Certificado(t.sessionid)) {
            std::this_thread::sleep_for(20ms);
          }
          Sacar();
          std::this_thread::sleep_for(1000ms);
          servidor_->FijarPendientes(t.manifest, 0);
        });
        pasos = {TipearPIN(kPIN)};
        break;
      case Momento::EnElEnvio: {
        Falla demora;
        demora.endpoint = "st";
        demora.prefijoDat = "SIGS:";
        demora.demoraMs = 1500;
        servidor_->AgregarFalla(demora);
        pasos = {TipearPIN(kPIN)};
        break;
      }
      default:
        pasos = {TipearPIN(kPIN)};
        break;
    }
    if (c.vuelve) {
      // Asked to plug the token in, the person puts the card back and types
      // the PIN again in the new dialog.
      pasos.push_back({"Conectá el token", [] {
                         Poner();
                         return std::string();
                       }});
      pasos.push_back(TipearPIN(kPIN));
    }
    const auto s = Firmar(t.link, pasos);
    if (vigia.joinable()) vigia.join();
    const std::string log = Log();
    EXPECT_EQ(s.out.find("CKR_"), std::string::npos) << s.out;
    EXPECT_NE(LeerArchivo(apdus()).find("sacada"), std::string::npos) << "the card was not pulled out";
    if (c.firmada) {
      EXPECT_EQ(s.estado, 0) << s.out << log;
      EXPECT_EQ(s.out.find("Error al firmar"), std::string::npos) << s.out;
      // One run, one CERT, one SIGS, no CANCEL.
      EXPECT_EQ(Puts(), (std::vector<std::string>{t.sessionid + ":CERT:", t.sessionid + ":SIGS:"})) << log;
      EXPECT_EQ(servidor_->Firmas(t.sessionid).verificadas, 3);
      EXPECT_EQ(s.pedidos, c.vuelve ? 2u : 1u) << s.out;
      if (c.vuelve) {
        EXPECT_NE(log.find("el token se desconectó antes del login: se espera que se conecte de nuevo"),
                  std::string::npos)
            << log;
        EXPECT_EQ(servidor_->Certificado(t.sessionid).value_or(""), Certificado("a", "9c"));
      }
    } else {
      EXPECT_NE(s.out.find("Error al firmar"), std::string::npos) << s.out;
      EXPECT_NE(s.out.find(kDesconectado), std::string::npos) << s.out << log;
      EXPECT_EQ(s.pedidos, 1u) << s.out;
      EXPECT_EQ(Puts(), TandaFallida(t, c.conCertificado)) << log;
      EXPECT_FALSE(servidor_->Firmas(t.sessionid).recibidas);
    }
    // Back in: the next run signs.
    if (!c.vuelve) PonerYEsperar();
    servidor_->QuitarFallas();
    servidor_->LimpiarDiario();
    const auto t2 = servidor_->CrearTanda(Documentos(2));
    const auto s2 = Firmar(t2.link, {TipearPIN(kPIN)});
    EXPECT_EQ(s2.estado, 0) << s2.out;
    EXPECT_EQ(servidor_->Firmas(t2.sessionid).verificadas, 2) << s2.out << Log();
  }
}

// ---------------------------------------------------------------- beside other modules

// p11-kit's proxy with SoftHSM registered beside OpenSC, as on a machine that
// ran the demo: SoftHSM always shows a token that is not initialized. With no
// card the run waits for one and signs once it is plugged in; with a SoftHSM
// token that shows no certificate before or after the card in the slot
// order, the card signs.
TEST_F(Tarjeta, PorElProxyConSoftHSMRegistrado) {
  if (!fs::exists(kSoftHSM)) GTEST_SKIP() << "falta SoftHSM (" << kSoftHSM << ", paquete softhsm2)";
  const std::string hsm = dir_ + "/softhsm";
  fs::remove_all(hsm);
  fs::create_directories(hsm + "/tokens");
  std::ofstream(hsm + "/softhsm2.conf") << "directories.tokendir = " << hsm
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
  entornoExtra_ = {{"SOFTHSM2_CONF", hsm + "/softhsm2.conf"}};
  // Two registries: p11-kit lists the modules of higher priority first.
  const auto registro = [](const std::string& nombre, int prioridadSoftHSM, int prioridadOpenSC) {
    fs::create_directories(dir_ + "/" + nombre);
    std::ofstream(dir_ + "/" + nombre + "/softhsm2.module")
        << "module: " << kSoftHSM << "\npriority: " << prioridadSoftHSM << "\n";
    std::ofstream(dir_ + "/" + nombre + "/opensc-pkcs11.module")
        << "module: " SELLOMAR_OPENSC_MODULE "\npriority: " << prioridadOpenSC << "\n";
  };
  registro("softhsm_primero", 10, 1);
  registro("tarjeta_primero", 1, 10);

  // No card, SoftHSM's uninitialized token alone: the wait, then the card.
  modulos_ = "softhsm_primero";
  fs::remove(RutaDelLog());
  NuevaTarjeta("--fuera");
  {
    const auto t = servidor_->CrearTanda(Documentos(2));
    std::thread mano([this] {
      if (EsperarEnArchivo(RutaDelLog(), "Esperando que se conecte un token")) Poner();
    });
    const auto s = Firmar(t.link, {TipearPIN(kPIN)}, true);
    mano.join();
    const std::string log = Log();
    EXPECT_EQ(s.estado, 0) << s.out << log;
    EXPECT_EQ(s.out.find("token no encontrado"), std::string::npos) << s.out;
    EXPECT_NE(log.find("no está inicializado: se pasa por alto"), std::string::npos) << log;
    EXPECT_EQ(Puts(), (std::vector<std::string>{t.sessionid + ":CERT:", t.sessionid + ":SIGS:"})) << log;
    EXPECT_EQ(servidor_->Certificado(t.sessionid).value_or(""), Certificado("a", "9c"));
    EXPECT_EQ(servidor_->Firmas(t.sessionid).verificadas, 2);
  }

  // A SoftHSM token with no certificate, first or last in the slot order.
  ASSERT_EQ(Sh("SOFTHSM2_CONF=" + Citar(hsm + "/softhsm2.conf") +
               " softhsm2-util --init-token --free --label Demo --so-pin 12345678 --pin 123456 >/dev/null"),
            0);
  for (const char* orden : {"softhsm_primero", "tarjeta_primero"}) {
    SCOPED_TRACE(orden);
    modulos_ = orden;
    servidor_->LimpiarDiario();
    fs::remove(RutaDelLog());
    NuevaTarjeta();
    const auto f = servidor_->CrearFirma("Resolución 8/2026");
    const auto s = Firmar(f.link, {TipearPIN(kPIN)}, true);
    const std::string log = Log();
    EXPECT_EQ(s.estado, 0) << s.out << log;
    EXPECT_EQ(Puts(), (std::vector<std::string>{f.sessionid + ":CERT:", f.sessionid + ":SIGS:"})) << log;
    EXPECT_EQ(servidor_->Certificado(f.sessionid).value_or(""), Certificado("a", "9c"));
    // The order did differ: SoftHSM's token was looked at and passed over
    // only when it came first.
    const bool pasado = log.find("el token \"Demo\" no muestra certificados") != std::string::npos;
    EXPECT_EQ(pasado, std::string(orden) == "softhsm_primero") << log;
  }
  entornoExtra_.clear();
  modulos_ = "modulos";
}

// ---------------------------------------------------------------- plugged in late

// The run starts with the card out of the reader; it goes in a few seconds
// later: the PIN dialog follows and the batch is signed. A signal while the
// program waits for the card ends the run as no token at all does: nothing
// sent to the server.
TEST_F(Tarjeta, TarjetaConectadaTarde) {
  NuevaTarjeta("--fuera");
  const auto t = servidor_->CrearTanda(Documentos(5));
  std::thread mano([] {
    std::this_thread::sleep_for(3000ms);
    Poner();
  });
  const auto s = Firmar(t.link, {TipearPIN(kPIN)});
  mano.join();
  EXPECT_EQ(s.estado, 0) << s.out << Log();
  EXPECT_EQ(s.out.find("token no encontrado"), std::string::npos) << s.out;
  EXPECT_EQ(s.pedidos, 1u) << s.out;
  EXPECT_EQ(servidor_->Firmas(t.sessionid).verificadas, 5) << Log();

  servidor_->LimpiarDiario();
  fs::remove(RutaDelLog());
  NuevaTarjeta("--fuera");
  const auto t2 = servidor_->CrearTanda(Documentos(2));
  std::thread senal;
  const auto s2 = Firmar(t2.link, {}, false, [&senal](pid_t pid) {
    senal = std::thread([pid] {
      std::this_thread::sleep_for(2000ms);
      kill(pid, SIGTERM);
    });
  });
  senal.join();
  EXPECT_NE(s2.out.find("token no encontrado"), std::string::npos) << s2.out << Log();
  EXPECT_EQ(s2.pedidos, 0u) << s2.out;
  EXPECT_TRUE(Puts().empty()) << ::testing::PrintToString(Puts());
}

}  // namespace
}  // namespace sellomar::prueba
