// The signing flows in-process, against a real SoftHSM token (through a driver
// that forwards to SoftHSM and can fail on demand), the real local test server
// over HTTPS, and a scripted PIN prompt. The server's journal is the truth of
// what the agent told it. The digest wait runs in virtual time.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apoyo/bitacora.h"
#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "apoyo_ui/puente_guionado.h"
#include "app/diario.h"
#include "app/flujos.h"
#include "app/senales.h"
#include "comun/base64.h"
#include "comun/log.h"
#include "servidor/servidor.h"
#include "storage/servlet.h"
#include "uri/parse.h"

namespace sellomar::app {
namespace {

using prueba::Alteracion;
using prueba::Servidor;
using namespace std::chrono_literals;

const std::string kPIN = prueba::kPINPrueba;
const std::optional<std::string> kCancela = std::nullopt;
const std::string kDesconectado = "el token se desconectó — conectalo de nuevo y volvé a intentar";

// dd/mm/yyyy of an instant in the machine's time zone, as the log prints dates.
std::string FechaDe(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%d/%m/%Y", &tm);
  return b;
}

// Virtual time for the digest wait: sleeping only moves the clock.
struct RelojVirtual {
  std::chrono::steady_clock::time_point ahora{};
  std::vector<std::chrono::nanoseconds> pausas;
};

// Sets variables for one case and puts back what was there before.
class Variables {
 public:
  explicit Variables(const std::map<std::string, std::string>& v) {
    for (const auto& [k, valor] : v) {
      const char* antes = getenv(k.c_str());
      antes_.emplace_back(k, antes != nullptr ? std::optional<std::string>(antes) : std::nullopt);
      setenv(k.c_str(), valor.c_str(), 1);
    }
  }
  ~Variables() {
    for (const auto& [k, v] : antes_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> antes_;
};

class Flujos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two odd tokens, each chosen by a case through SOFTHSM2_CONF; the default
    // one, made last, is the current one. Each token's store is set up while
    // it is the current one.
    sinCertificado_ = new prueba::TokenPrueba("Token sin certificado");
    sinCertificado_->ImportarClave(prueba::ClavePrueba::RSA(2048), "01");
    claveAjena_ = new prueba::TokenPrueba("Token de clave ajena");
    claveAjena_->ImportarClave(prueba::ClavePrueba::RSA(2048), "01");
    claveAjena_->ImportarCertificado(prueba::HacerCertificado(prueba::ClavePrueba::RSA(2048)), "01");
    pinEnCadaFirma_ = new prueba::TokenPrueba("Token de firma calificada");
    const prueba::ClavePrueba calificada = prueba::ClavePrueba::RSA(2048);
    pinEnCadaFirma_->ImportarClavePINEnCadaFirma(calificada, "01");
    pinEnCadaFirma_->ImportarCertificado(prueba::HacerCertificado(calificada), "01");
    token_ = new prueba::TokenPorDefecto(prueba::CrearTokenPorDefecto());
  }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
    delete claveAjena_;
    claveAjena_ = nullptr;
    delete sinCertificado_;
    sinCertificado_ = nullptr;
    delete pinEnCadaFirma_;
    pinEnCadaFirma_ = nullptr;
  }

  // A case's variables that put one of the odd tokens in front.
  static std::map<std::string, std::string> SinCertificado() {
    return {{"SOFTHSM2_CONF", sinCertificado_->Conf()}};
  }
  static std::map<std::string, std::string> ClaveAjena() {
    return {{"SOFTHSM2_CONF", claveAjena_->Conf()}};
  }
  static std::map<std::string, std::string> PINEnCadaFirma() {
    return {{"SOFTHSM2_CONF", pinEnCadaFirma_->Conf()}};
  }

  void SetUp() override {
    std::string motivo;
    servidor_ = prueba::ServidorHTTPS(2, motivo);
    ASSERT_NE(servidor_, nullptr) << motivo;
    prueba::ReiniciarGuion();
    bitacora_ = std::make_unique<prueba::Bitacora>();
    // The run as the entry point builds it, trusting the test CA, on virtual time.
    corrida_ = std::make_unique<Corrida>(AjustesDeCompilacion());
    // With no token the scripted notice waits for the watch: not for long.
    corrida_->esperaDelToken = 300ms;
    corrida_->cliente.reloj = {[this] { return reloj_.ahora; },
                               [this](std::chrono::nanoseconds d) {
                                 reloj_.pausas.push_back(d);
                                 reloj_.ahora += d;
                               },
                               {}};
    unsetenv("SELLOMAR_FALLA_LOGIN");
    unsetenv("SELLOMAR_FALLA_FIRMA");
    unsetenv("SELLOMAR_SIN_TOKENS");
    unsetenv("SELLOMAR_FALLA");
  }

  void TearDown() override {
    bitacora_.reset();
    unsetenv("SELLOMAR_FALLA_LOGIN");
    unsetenv("SELLOMAR_FALLA_FIRMA");
    if (servidor_) servidor_->Detener();
  }

  uri::Params Params(const std::string& link) const {
    auto p = uri::Parse(corrida_->hosts, link);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().mensaje());
    return p.value_or(uri::Params{});
  }

  std::vector<std::string> Puts() const { return prueba::MensajesAlStorage(*servidor_); }

  // The log's entries so far.
  std::vector<std::string> Log() const { return bitacora_->Entradas(); }
  bool Logueado(const std::string& linea) const {
    for (const auto& l : Log()) {
      if (l == linea) return true;
    }
    return false;
  }
  std::string TodoElLog() const { return bitacora_->Texto(); }

  // A clean slate between the cases of one table.
  void NuevoCaso() {
    servidor_->LimpiarDiario();
    servidor_->QuitarFallas();
    bitacora_->Olvidar();
    prueba::ReiniciarGuion();
  }

  // Tokens closed, as the driver's call record shows them: a session closed
  // and the module finalized.
  static int TokensCerrados(const prueba::EntornoDeFallas& registro) {
    const auto ll = registro.Leer();
    return std::min(ll.Cuantas("C_CloseSession"), ll.Cuantas("C_Finalize"));
  }

  static prueba::TokenPorDefecto* token_;
  // A key and no certificate.
  static prueba::TokenPrueba* sinCertificado_;
  // A certificate and a key with the same CKA_ID that do not belong together.
  static prueba::TokenPrueba* claveAjena_;
  // A key that asks for the PIN at every signature, and its certificate.
  static prueba::TokenPrueba* pinEnCadaFirma_;
  std::unique_ptr<Servidor> servidor_;
  std::unique_ptr<Corrida> corrida_;
  std::unique_ptr<prueba::Bitacora> bitacora_;
  RelojVirtual reloj_;
};

prueba::TokenPorDefecto* Flujos::token_ = nullptr;
prueba::TokenPrueba* Flujos::sinCertificado_ = nullptr;
prueba::TokenPrueba* Flujos::claveAjena_ = nullptr;
prueba::TokenPrueba* Flujos::pinEnCadaFirma_ = nullptr;

// ---------------------------------------------------------------- one document

struct CasoFirma {
  const char* nombre;
  std::vector<std::optional<std::string>> pines;
  std::function<void(Servidor&, const Servidor::Firma&)> preparar;
  std::map<std::string, std::string> entorno;
  // Expected error, with {fileid} and {id} replaced; empty: success.
  std::string error;
  // Expected storage messages: C = CERT:, S = SIGS:, X = CANCEL.
  std::string puts;
  int dialogos = -1;  // PIN dialogs shown; -1: not looked at
  std::string linea;  // a line the log must hold; empty: none
};

std::string Reemplazar(std::string s, const std::string& de, const std::string& a) {
  for (size_t p = s.find(de); p != std::string::npos; p = s.find(de, p + a.size())) s.replace(p, de.size(), a);
  return s;
}

TEST_F(Flujos, UnDocumentoCadaFilaDeFallas) {
  const auto nada = [](Servidor&, const Servidor::Firma&) {};
  const std::vector<CasoFirma> casos = {
      {"firma y devuelve", {kPIN}, nada, {}, "", "CS"},
      {"PIN cancelado", {kCancela}, nada, {}, "el usuario canceló la firma", "X"},
      {"tres PIN equivocados",
       {"111111", "222222", "333333"},
       nada,
       {},
       "máximo de intentos alcanzado",
       "X"},
      {"dos equivocados y el bueno", {"111111", "222222", kPIN}, nada, {}, "", "CS"},
      {"cancela el tercer diálogo",
       {"111111", "222222", kCancela},
       nada,
       {},
       "el usuario canceló la firma",
       "X"},
      {"PIN bloqueado",
       {"111111"},
       nada,
       {{"SELLOMAR_FALLA_LOGIN", "0xA4"}},
       "token bloqueado — demasiados PINs incorrectos",
       "X"},
      {"envelope no encontrado",
       {kPIN},
       [](Servidor& s, const Servidor::Firma& f) { prueba::NoEncontrado(s, f.fileid); },
       {},
       "no se pudo consultar el documento: GET {fileid}: no encontrado (sesión expiró o id "
       "inválido)",
       "X"},
      {"envelope sin mode digest",
       {kPIN},
       [](Servidor& s, const Servidor::Firma& f) {
         prueba::Sobre sobre;
         sobre.entradas = {{"mode", "full"}};
         s.FijarSobre(f.fileid, sobre);
       },
       {},
       "el envelope no declara mode=digest (v=\"2_0\", mode=\"full\"): no se puede firmar",
       "X"},
      {"servidor que manda el documento",
       {kPIN},
       [](Servidor& s, const Servidor::Firma& f) {
         prueba::Sobre sobre;
         sobre.entradas = {{"mode", "digest"}, {"dat", ""}};
         s.FijarSobre(f.fileid, sobre);
       },
       {},
       storage::ErrServidorNoSoporta.mensaje(),
       "X"},
      {"certificado rechazado",
       {kPIN},
       [](Servidor& s, const Servidor::Firma&) { s.FallarPut("CERT:", 500, "ERROR"); },
       {},
       "no se pudo enviar el certificado: PUT {id}: status=500 body=\"ERROR\"",
       "CX"},
      {"digests que nunca llegan",
       {kPIN},
       [](Servidor& s, const Servidor::Firma& f) { s.SiemprePendiente(f.fileid); },
       {},
       "el servidor está tardando más de lo normal: no preparó los documentos en 2m0s. No se firmó "
       "nada y los números vuelven al circuito — probá de nuevo en un rato",
       "CX"},
      {"digest de 20 bytes",
       {kPIN},
       [](Servidor& s, const Servidor::Firma& f) {
         s.AlterarDigests(f.fileid, Alteracion::DigestCorto);
       },
       {},
       "documento {fileid}: el servidor mandó un digest de 20 bytes y un SHA-256 son 32 — no se "
       "firma",
       "CX"},
      {"el token no firma",
       {kPIN},
       nada,
       {{"SELLOMAR_FALLA", "C_SignInit:1:0x6"}},
       "el token no pudo firmar el documento {fileid}: SignInit: pkcs11: 0x6: CKR_FUNCTION_FAILED",
       "CX"},
      {"el token se desconecta en el login",
       {kPIN, kPIN},
       nada,
       {{"SELLOMAR_FALLA", "C_Login:1:0x32"}},
       kDesconectado,
       "X",
       1,
       "Login intento 1: " + kDesconectado + ": pkcs11: 0x32: CKR_DEVICE_REMOVED"},
      {"el token se desconecta al firmar",
       {kPIN},
       nada,
       {{"SELLOMAR_FALLA", "C_Sign:1:0xE0"}},
       kDesconectado,
       "CX",
       1},
      {"el token acepta el PIN y no tiene certificado",
       {kPIN, kPIN},
       nada,
       SinCertificado(),
       "no se encontró certificado en el token",
       "X",
       1,
       "Login intento 1: no se encontró certificado en el token"},
      // The token tells its key's modulus: the key of the same CKA_ID is
      // refused at login, before the certificate goes out.
      {"la clave del mismo CKA_ID no es la del certificado",
       {kPIN, kPIN},
       nada,
       ClaveAjena(),
       "la única clave privada del token no corresponde a ninguno de sus certificados",
       "X",
       1,
       "Login intento 1: la única clave privada del token no corresponde a ninguno de sus certificados"},
      {"firmas rechazadas, sin CANCEL",
       {kPIN},
       [](Servidor& s, const Servidor::Firma&) { s.FallarPut("SIGS:", 500, "ERROR"); },
       {},
       "no se pudo devolver la firma: PUT {id}: status=500 body=\"ERROR\"",
       "CS"},
      {"un CANCEL rechazado no cambia el error",
       {kPIN},
       [](Servidor& s, const Servidor::Firma& f) {
         prueba::Sobre sobre;
         sobre.entradas = {};
         s.FijarSobre(f.fileid, sobre);
         s.RechazarPalabra(f.sessionid, "CANCEL");
       },
       {},
       "el envelope no declara mode=digest (v=\"2_0\", mode=\"\"): no se puede firmar",
       "X"},
  };

  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const prueba::EntornoDeFallas registro;
    NuevoCaso();
    const auto f = servidor_->CrearFirma(std::string("documento ") + c.nombre);
    c.preparar(*servidor_, f);
    prueba::GuionPIN(c.pines);

    auto variables = std::make_optional<Variables>(c.entorno);
    auto r = handleSign(*corrida_, Params(f.link));
    variables.reset();

    const std::string esperado = Reemplazar(Reemplazar(c.error, "{fileid}", f.fileid), "{id}", f.sessionid);
    if (esperado.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().mensaje();
      EXPECT_TRUE(servidor_->Firmas(f.sessionid).todasOk);
      EXPECT_TRUE(Logueado("Login OK"));
      EXPECT_TRUE(Logueado("1 documento(s) firmado(s) por el token")) << TodoElLog();
      EXPECT_TRUE(Logueado("Firma enviada al backend. Cerrando."));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().mensaje(), esperado);
    }
    std::vector<std::string> puts;
    for (char k : c.puts) {
      puts.push_back(f.sessionid + (k == 'C' ? ":CERT:" : k == 'S' ? ":SIGS:" : ":CANCEL"));
    }
    EXPECT_EQ(Puts(), puts);
    EXPECT_EQ(TokensCerrados(registro), 1) << "the token is closed exactly once";
    if (c.dialogos >= 0) {
      EXPECT_EQ(prueba::DialogosPIN().size(), static_cast<size_t>(c.dialogos));
    }
    if (!c.linea.empty()) {
      EXPECT_TRUE(Logueado(c.linea)) << TodoElLog();
    }
    EXPECT_TRUE(Logueado("fileid=" + f.fileid + " session=" + f.sessionid + " keystore="));
  }
}

TEST_F(Flujos, DialogosDelLoopDelPIN) {
  const auto f = servidor_->CrearFirma("doc");
  prueba::GuionPIN({"111111", "222222", kPIN});
  ASSERT_TRUE(handleSign(*corrida_, Params(f.link)).has_value());
  const auto dialogos = prueba::DialogosPIN();
  ASSERT_EQ(dialogos.size(), 3u);
  EXPECT_EQ(dialogos[0].texto.rfind("TOKEN DETECTADO\nToken de prueba", 0), 0u) << dialogos[0].texto;
  for (size_t i = 1; i < 3; ++i) {
    // SoftHSM raises its count-low flag once a login failed.
    EXPECT_EQ(dialogos[i].texto.rfind("PIN INCORRECTO. Intentá de nuevo.\nAtención: este token cuenta los PIN "
                                      "incorrectos y se bloquea cuando se agotan los intentos.\n\nTOKEN DETECTADO\n",
                                      0),
              0u);
  }
  EXPECT_NE(dialogos[0].texto.find("\nCUIL: CUIL 20123456789"), std::string::npos);
  EXPECT_NE(dialogos[0].texto.find("LAS FIRMAS VAN A ESTE SERVIDOR\nlocalhost\n"), std::string::npos);
  EXPECT_EQ(dialogos[0].texto.find("FIRMA EN TANDA"), std::string::npos);
  EXPECT_TRUE(Logueado("Login intento 1: PIN incorrecto"));
  EXPECT_TRUE(Logueado("Login intento 2: PIN incorrecto"));
  EXPECT_FALSE(Logueado("Login intento 3: PIN incorrecto"));
  for (const auto& l : Log()) EXPECT_EQ(l.find(kPIN), std::string::npos) << l;
}

// After a wrong PIN the token's flags are read: the retry dialog warns of
// the last try, or of few tries left, in one line; the rest is unchanged.
TEST_F(Flujos, ElReintentoAvisaLoQueDiceElToken) {
  struct Caso {
    const char* flags;  // added by the driver to the token's flags
    std::string linea;
  };
  const std::vector<Caso> casos = {
      {"0x20000", "Atención: si el próximo PIN es incorrecto, el token se bloquea.\n"},  // final try
      {"0x10000", "Atención: este token cuenta los PIN incorrectos y se bloquea cuando se agotan los intentos.\n"},  // count low
      {"0x30000", "Atención: si el próximo PIN es incorrecto, el token se bloquea.\n"},
      // SoftHSM's own flags: count low once a login failed.
      {"0", "Atención: este token cuenta los PIN incorrectos y se bloquea cuando se agotan los intentos.\n"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.flags);
    NuevoCaso();
    const auto f = servidor_->CrearFirma("doc");
    const Variables variables(std::map<std::string, std::string>{{"SELLOMAR_FALLAS_FLAGS", c.flags}});
    prueba::GuionPIN({"000000", kPIN});
    ASSERT_TRUE(handleSign(*corrida_, Params(f.link)).has_value());
    const auto dialogos = prueba::DialogosPIN();
    ASSERT_EQ(dialogos.size(), 2u);
    EXPECT_EQ(dialogos[0].texto.rfind("TOKEN DETECTADO\n", 0), 0u) << "no warning before a failed login";
    EXPECT_EQ(dialogos[1].texto, "PIN INCORRECTO. Intentá de nuevo.\n" + c.linea + "\n" + dialogos[0].texto);
  }
}

// What the retry dialogs say at each try and how the run ends, for a token
// that counts its tries, one that tells nothing, and ones that lock (by a
// flag before or after a try, or by their answer to the login). A token that
// says it is locked is never asked again and never called "PIN incorrecto".
TEST_F(Flujos, LosIntentosDelPINSegunLoQueDiceElToken) {
  const std::string pocos = "Atención: este token cuenta los PIN incorrectos y se bloquea cuando se agotan los intentos.\n";
  const std::string ultimo = "Atención: si el próximo PIN es incorrecto, el token se bloquea.\n";
  const std::string noDice =
      "Este token no informa cuántos intentos quedan; muchos se bloquean después de tres PIN "
      "incorrectos.\n";
  const std::string bloqueado = "token bloqueado — demasiados PINs incorrectos";
  // The counter flags as the fault driver reports them (SoftHSM's own removed).
  const std::string kContadores = "0x70000";
  struct Caso {
    const char* nombre;
    std::map<std::string, std::string> entorno;
    std::vector<std::string> avisos;  // the warning line of each retry dialog, in order
    std::string error;
    int logins;
  };
  const std::vector<Caso> casos = {
      {"cuenta sus intentos y se bloquea al tercero",
       {{"SELLOMAR_FALLA", "C_Login:*:0xA0"},
        {"SELLOMAR_FALLAS_FLAGS_QUITAR", kContadores},
        {"SELLOMAR_FALLAS_FLAGS_TRAS_LOGIN", "1:0x10000,2:0x20000,3:0x40000"}},
       {pocos, ultimo},
       bloqueado,
       3},
      {"no informa nada",
       {{"SELLOMAR_FALLA", "C_Login:*:0xA0"}, {"SELLOMAR_FALLAS_FLAGS_QUITAR", kContadores}},
       {noDice, noDice},
       "máximo de intentos alcanzado",
       3},
      // Only a wrong PIN says anything of the tries.
      {"un fallo que no es del PIN no habla de los intentos",
       {{"SELLOMAR_FALLA", "C_Login:1:0x6,C_Login:2:0xA0,C_Login:3:0xA0"},
        {"SELLOMAR_FALLAS_FLAGS_QUITAR", kContadores}},
       {"", noDice},
       "máximo de intentos alcanzado",
       3},
      {"bloqueado antes del primer intento",
       {{"SELLOMAR_FALLAS_FLAGS", "0x40000"}},
       {},
       bloqueado,
       0},
      {"se bloquea tras el segundo, por su flag",
       {{"SELLOMAR_FALLA", "C_Login:*:0xA0"},
        {"SELLOMAR_FALLAS_FLAGS_QUITAR", kContadores},
        {"SELLOMAR_FALLAS_FLAGS_TRAS_LOGIN", "2:0x40000"}},
       {noDice},
       bloqueado,
       2},
      {"contesta CKR_PIN_LOCKED al segundo",
       {{"SELLOMAR_FALLA", "C_Login:1:0xA0,C_Login:2:0xA4"}, {"SELLOMAR_FALLAS_FLAGS_QUITAR", kContadores}},
       {noDice},
       bloqueado,
       2},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    NuevoCaso();
    prueba::EntornoDeFallas hsm;
    const Variables v(c.entorno);
    const auto f = servidor_->CrearFirma("doc");
    prueba::GuionPIN({"111111", "222222", "333333"});
    auto r = handleSign(*corrida_, Params(f.link));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), c.error);
    EXPECT_EQ(Puts(), std::vector<std::string>{f.sessionid + ":CANCEL"});
    EXPECT_EQ(hsm.Leer().Cuantas("C_Login"), c.logins);
    const auto dialogos = prueba::DialogosPIN();
    ASSERT_EQ(dialogos.size(), c.avisos.size() + (c.logins > 0 ? 1 : 0));
    for (size_t i = 0; i < c.avisos.size(); ++i) {
      EXPECT_EQ(dialogos[i + 1].texto,
                "PIN INCORRECTO. Intentá de nuevo.\n" + c.avisos[i] + "\n" + dialogos[0].texto);
    }
  }
}

// No token when the run starts: the notice asks for one while the drivers are
// watched. A token plugged in continues the run (the PIN dialog follows);
// a cancel, the time limit or a bridge that cannot show the notice end it as
// before, with nothing sent to the server.
TEST_F(Flujos, UnTokenQueSeConectaTarde) {
  const std::string sinToken =
      "token no encontrado: no hay tokens conectados: se probaron los controladores instalados "
      "(libsellomar_fallas.so) y ninguno detecta un token";
  struct Caso {
    const char* nombre;
    bool tanda;
    std::optional<prueba::FinToken> fin;  // nullopt: the token is plugged in
    std::string final;                    // the wait's last log line
  };
  const std::vector<Caso> casos = {
      {"se conecta, un documento", false, std::nullopt, "Token conectado tras "},
      {"se conecta, tanda", true, std::nullopt, "Token conectado tras "},
      {"cancelada", false, prueba::FinToken::Cancelar, "Espera del token terminada: cancelada por el usuario"},
      {"se cumple el plazo", true, prueba::FinToken::Esperar, "Espera del token terminada: se cumplió el plazo"},
      {"sin aviso posible", false, prueba::FinToken::SinDialogo,
       "Espera del token terminada: no hay cómo mostrar el aviso"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    NuevoCaso();
    prueba::EntornoDeFallas hsm;
    const std::string archivo = ::testing::TempDir() + "sellomar-sin-token";
    { std::ofstream(archivo).put('x'); }
    hsm.Fijar("SELLOMAR_AUSENTE", archivo);
    std::atomic<bool> esperando{false};
    prueba::AlEsperarToken([&] { esperando = true; });
    std::thread enchufar;
    if (!c.fin) {
      corrida_->esperaDelToken = 20s;
      // The user plugs the token in once the notice is up.
      enchufar = std::thread([&] {
        const auto hasta = std::chrono::steady_clock::now() + 10s;
        while (!esperando && std::chrono::steady_clock::now() < hasta) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        std::remove(archivo.c_str());
      });
    } else {
      corrida_->esperaDelToken = 300ms;
      prueba::GuionToken({*c.fin});
    }
    prueba::GuionPIN({kPIN});
    Resultado<> r;
    std::string sesion;
    if (c.tanda) {
      const auto t = servidor_->CrearTanda({"a", "b"});
      sesion = t.sessionid;
      r = handleBatch(*corrida_, Params(t.link));
    } else {
      const auto f = servidor_->CrearFirma("doc");
      sesion = f.sessionid;
      r = handleSign(*corrida_, Params(f.link));
    }
    if (enchufar.joinable()) enchufar.join();
    std::remove(archivo.c_str());
    corrida_->esperaDelToken = 300ms;
    prueba::AlEsperarToken({});

    const auto esperas = prueba::EsperasToken();
    ASSERT_EQ(esperas.size(), 1u);
    EXPECT_EQ(esperas[0].titulo, ui::kTituloEsperaToken);
    EXPECT_EQ(esperas[0].texto, ui::kTextoEsperaToken);
    // The wait is logged only when its notice could be shown.
    EXPECT_EQ(Logueado("Esperando que se conecte un token (hasta " + std::string(c.fin ? "300ms" : "20s") + ")"),
              c.fin != prueba::FinToken::SinDialogo)
        << TodoElLog();
    bool final = false;
    for (const auto& l : Log()) final = final || l.starts_with(c.final);
    EXPECT_TRUE(final) << TodoElLog();
    if (!c.fin) {
      ASSERT_TRUE(r.has_value()) << r.error().mensaje();
      EXPECT_EQ(Puts(), (std::vector<std::string>{sesion + ":CERT:", sesion + ":SIGS:"}));
      EXPECT_EQ(prueba::DialogosPIN().size(), 1u) << "the PIN dialog follows";
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().mensaje(), sinToken);
      EXPECT_EQ(Puts(), std::vector<std::string>{});
      EXPECT_TRUE(prueba::DialogosPIN().empty());
    }
  }
}

// Two certificates with their keys on one token, the one that must not sign
// expiring later: the certificate that signs is the table's, whatever
// extension says what each key is for, and it is the one CERT carries.
TEST_F(Flujos, LaTablaDeCertificadosEligeElQueFirma) {
  const auto hoy = time(nullptr);
  prueba::DatosCert firma;  // digitalSignature, nonRepudiation
  firma.hasta = hoy + 100 * 24 * 3600;
  firma.serie = 0xF1;
  const auto otro = [&](std::string uso, std::string extendido) {
    prueba::DatosCert d;
    d.hasta = hoy + 300 * 24 * 3600;
    d.serie = 0xA7;
    d.usoDeClave = std::move(uso);
    d.usoExtendido = std::move(extendido);
    return d;
  };
  struct Caso {
    const char* nombre;
    prueba::DatosCert otro;
    bool firmaElOtro;       // the table says the other one signs
    bool idCompartido = false;  // both share CKA_ID 01 and the signing one's key is missing
  };
  const std::vector<Caso> casos = {
      {"inicio de sesión con tarjeta", otro("-", "clientAuth,msSmartcardLogin"), false},
      {"correo y cliente", otro("-", "emailProtection,clientAuth"), false},
      {"keyUsage ilegible", otro("DER:0500", ""), false},
      {"sin extensiones: como siempre, el que vence después", otro("-", ""), true},
      // The later signing certificate has no key: the authentication one signs.
      {"CKA_ID compartido sin su clave", otro("digitalSignature", ""), true, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    NuevoCaso();
    prueba::TokenPrueba tok("Token de la tabla");
    const auto kFirma = prueba::ClavePrueba::RSA(2048), kOtro = prueba::ClavePrueba::RSA(2048);
    prueba::DatosCert datosFirma = firma;
    if (c.idCompartido) datosFirma.hasta = hoy + 400 * 24 * 3600;  // the later one, and the better rank
    const Bytes derFirma = prueba::HacerCertificado(kFirma, datosFirma);
    const Bytes derOtro = prueba::HacerCertificado(kOtro, c.otro);
    if (!c.idCompartido) tok.ImportarClave(kFirma, "01");
    tok.ImportarCertificado(derFirma, "01");
    tok.ImportarClave(kOtro, c.idCompartido ? "01" : "02", "otra");
    tok.ImportarCertificado(derOtro, c.idCompartido ? "01" : "02", "otro");
    const Variables v({{"SOFTHSM2_CONF", tok.Conf()}});
    const auto f = servidor_->CrearFirma("doc");
    prueba::GuionPIN({kPIN});
    auto r = handleSign(*corrida_, Params(f.link));
    ASSERT_TRUE(r.has_value()) << r.error().mensaje() << "\n" << TodoElLog();
    EXPECT_EQ(Puts(), (std::vector<std::string>{f.sessionid + ":CERT:", f.sessionid + ":SIGS:"}));
    const Bytes& esperado = c.firmaElOtro ? derOtro : derFirma;
    EXPECT_EQ(servidor_->Certificado(f.sessionid), std::string(esperado.begin(), esperado.end()));
    EXPECT_TRUE(servidor_->Firmas(f.sessionid).todasOk);
    if (c.idCompartido) {
      EXPECT_TRUE(Logueado("el certificado de serie f1 (vence el " + FechaDe(datosFirma.hasta) +
                           ") comparte el CKA_ID de una clave que no es la suya: no se usa para firmar"))
          << TodoElLog();
    }
  }
}

// A token pulled out at the PIN prompt and put back: the notice asks for it,
// the run goes on with a fresh PIN dialog and the server hears nothing of it.
// The tries already used count on for the same token, and start again for
// another one; a token never put back ends the run as a pull does.
TEST_F(Flujos, ElTokenSacadoEnElPINYVueltoAPoner) {
  struct Caso {
    const char* nombre;
    bool tanda;
    std::vector<std::optional<std::string>> pines;
    int sacarEnDialogo;  // the PIN dialog at which the token is pulled out
    bool vuelve;         // put back once the notice is up
    bool otro;           // what comes back is another token (another maker)
    std::string error;   // empty: signed
    std::string puts;    // C: CERT, S: SIGS, X: CANCEL (one document); the batch's as a batch
    int dialogos;
  };
  const std::vector<Caso> casos = {
      {"un documento", false, {kPIN, kPIN}, 1, true, false, "", "CS", 2},
      {"tanda", true, {kPIN, kPIN}, 1, true, false, "", "CS", 2},
      {"los intentos siguen para el mismo token", false, {"111111", kPIN, "222222", "333333"}, 2, true,
       false, "máximo de intentos alcanzado", "X", 4},
      {"otro token: los intentos empiezan de nuevo", false, {"111111", kPIN, "222222", "333333", kPIN}, 2,
       true, true, "", "CS", 5},
      {"no vuelve", false, {kPIN}, 1, false, false, kDesconectado, "X", 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    NuevoCaso();
    prueba::EntornoDeFallas hsm;
    const std::string archivo = ::testing::TempDir() + "sellomar-sacado";
    std::remove(archivo.c_str());
    hsm.Fijar("SELLOMAR_AUSENTE", archivo);
    // The user pulls the token out while the dialog is up...
    prueba::AlPedirPIN([&](int dialogo) {
      if (dialogo != c.sacarEnDialogo) return;
      std::ofstream(archivo).put('x');
      // The driver reads its switches again when it is initialized anew.
      if (c.otro) hsm.Fijar("SELLOMAR_FALLAS_FABRICANTE", "Otra marca");
    });
    // ...and puts it back once asked to.
    if (c.vuelve) prueba::AlEsperarToken([&] { std::remove(archivo.c_str()); });
    corrida_->esperaDelToken = 20s;
    if (!c.vuelve) prueba::GuionToken({prueba::FinToken::Cancelar});
    prueba::GuionPIN(c.pines);
    Resultado<> r;
    std::vector<std::string> puts;
    if (c.tanda) {
      const auto t = servidor_->CrearTanda({"a", "b"});
      r = handleBatch(*corrida_, Params(t.link));
      puts = {t.sessionid + ":CERT:", t.sessionid + ":SIGS:"};
    } else {
      const auto f = servidor_->CrearFirma("doc");
      r = handleSign(*corrida_, Params(f.link));
      for (char k : c.puts) {
        puts.push_back(f.sessionid + (k == 'C' ? ":CERT:" : k == 'S' ? ":SIGS:" : ":CANCEL"));
      }
    }
    prueba::AlPedirPIN({});
    prueba::AlEsperarToken({});
    std::remove(archivo.c_str());
    corrida_->esperaDelToken = 300ms;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().mensaje() << "\n" << TodoElLog();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().mensaje(), c.error);
    }
    EXPECT_EQ(Puts(), puts);
    EXPECT_EQ(prueba::EsperasToken().size(), 1u);
    EXPECT_TRUE(Logueado("el token se desconectó antes del login: se espera que se conecte de nuevo")) << TodoElLog();
    EXPECT_EQ(Logueado("es otro token: los intentos del PIN empiezan de nuevo"), c.otro) << TodoElLog();
    const auto dialogosPIN = prueba::DialogosPIN();
    ASSERT_EQ(dialogosPIN.size(), static_cast<size_t>(c.dialogos));
    if (c.vuelve && c.sacarEnDialogo < c.dialogos) {
      // The dialog after the token came back is a fresh one.
      EXPECT_EQ(dialogosPIN[static_cast<size_t>(c.sacarEnDialogo)].texto.rfind("TOKEN DETECTADO\n", 0), 0u);
    }
  }
}

// A driver that never answers while the token is opened, or while the
// drivers are watched for a token plugged in late, does not hold the run:
// opening shows "Leyendo el token…" and at its limit ends as "token no
// encontrado" naming the driver and the call; the late-token notice ends at
// its own limit although the watch is held in the driver. The server hears
// nothing. (The driver lets go afterwards, and what was left behind closes.)
TEST_F(Flujos, UnDriverQueNoRespondeNoRetieneLaCorrida) {
  struct Caso {
    const char* nombre;
    std::map<std::string, std::string> driver;
    std::string error;
    std::string linea;  // the start of a log line
    bool lectura;       // the reading notice was shown
  };
  const std::string ruta = prueba::ModuloFallas();
  const std::vector<Caso> casos = {
      {"C_GetTokenInfo al abrir",
       {{"SELLOMAR_COLGAR", "C_GetTokenInfo"}},
       "token no encontrado: el driver libsellomar_fallas.so no respondió a C_GetTokenInfo en 1 s",
       "ATENCION: el driver " + ruta + " no respondió a C_GetTokenInfo en 1 s: se deja de esperarlo",
       true},
      {"C_Initialize al abrir",
       {{"SELLOMAR_COLGAR", "C_Initialize"}},
       "token no encontrado: el driver libsellomar_fallas.so no respondió a C_Initialize en 1 s",
       "ATENCION: el driver " + ruta + " no respondió a C_Initialize en 1 s",
       true},
      {"C_WaitForSlotEvent en la espera de un token",
       {{"SELLOMAR_SIN_TOKENS", "1"}, {"SELLOMAR_EVENTOS", "1"}, {"SELLOMAR_COLGAR", "C_WaitForSlotEvent"}},
       "token no encontrado: no hay tokens conectados: se probaron los controladores instalados "
       "(libsellomar_fallas.so) y ninguno detecta un token",
       "ATENCION: la vigilancia de los drivers no terminó: el driver " + ruta +
           " no respondió a C_WaitForSlotEvent",
       false},
  };
  const std::string colgado = ::testing::TempDir() + "sellomar-colgado";
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    NuevoCaso();
    prueba::EntornoDeFallas hsm;
    for (const auto& [k, v] : c.driver) hsm.Fijar(k, v);
    { std::ofstream(colgado).put('x'); }
    hsm.Fijar("SELLOMAR_COLGAR_MIENTRAS", colgado);
    corrida_->avisoDeLectura = 200ms;
    corrida_->limiteDeApertura = 1s;
    corrida_->esperaDelToken = 300ms;
    prueba::GuionToken({prueba::FinToken::Esperar});
    const auto f = servidor_->CrearFirma("doc");

    auto r = handleSign(*corrida_, Params(f.link));

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), c.error);
    EXPECT_EQ(Puts(), std::vector<std::string>{});
    EXPECT_TRUE(prueba::DialogosPIN().empty());
    const auto lecturas = prueba::EsperasLectora();
    ASSERT_EQ(lecturas.size(), c.lectura ? 1u : 0u);
    if (c.lectura) {
      EXPECT_EQ(lecturas[0].titulo, ui::kTituloLeyendoToken);
      EXPECT_EQ(lecturas[0].texto, ui::kTextoLeyendoToken);
    }
    bool linea = false;
    for (const auto& l : Log()) linea = linea || l.starts_with(c.linea);
    EXPECT_TRUE(linea) << TodoElLog();

    // The driver answers at last: what the run left behind lets go of it
    // (every initialization finalized) before the next case.
    std::remove(colgado.c_str());
    const auto hasta = std::chrono::steady_clock::now() + 60s;
    auto sueltos = [&] {
      const auto ll = hsm.Leer();
      return ll.Cuantas("C_Initialize") == ll.Cuantas("C_Finalize");
    };
    while (!sueltos() && std::chrono::steady_clock::now() < hasta) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sueltos()) << "the abandoned work did not let go of the driver";
  }
}

TEST_F(Flujos, SinTokenNoSeLeDiceNadaAlServidor) {
  const prueba::EntornoDeFallas registro;
  setenv("SELLOMAR_SIN_TOKENS", "1", 1);
  const auto f = servidor_->CrearFirma("doc");
  const auto t = servidor_->CrearTanda({"a", "b"});
  auto r = handleSign(*corrida_, Params(f.link));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(),
            "token no encontrado: no hay tokens conectados: se probaron los controladores instalados "
            "(libsellomar_fallas.so) y ninguno detecta un token");
  EXPECT_TRUE(Is(r.error(), pkcs11::ErrNoHayTokens));
  EXPECT_TRUE(servidor_->Diario().empty()) << "one document: the server hears nothing";
  r = handleBatch(*corrida_, Params(t.link));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje().rfind("token no encontrado: ", 0), 0u);
  unsetenv("SELLOMAR_SIN_TOKENS");
  EXPECT_EQ(Puts(), std::vector<std::string>{}) << "a batch only read its manifest";
  EXPECT_TRUE(prueba::DialogosPIN().empty());
  EXPECT_EQ(registro.Leer().Cuantas("C_OpenSession"), 0) << "no token was opened, so none closed";
}

// ---------------------------------------------------------------- batch

struct CasoTanda {
  const char* nombre;
  std::vector<std::optional<std::string>> pines;
  std::function<void(Servidor&, const Servidor::Tanda&)> preparar;
  std::map<std::string, std::string> entorno;
  std::string error;  // {manifest}, {id}, {d1}..{d3} (file ids) replaced; empty: success
  // Expected storage messages: C = CERT:, S = SIGS:, then the batch word when
  // the batch is cancelled (every document's CANCEL comes before it).
  std::string puts;
  std::string palabra;  // "", "BATCH_CANCEL" or "BATCH_FAILED"
  std::string razon;
  int dialogos = -1;  // PIN dialogs shown; -1: not looked at
  std::string linea;  // a line the log must hold; empty: none
};

TEST_F(Flujos, TandaCadaFilaDeFallas) {
  const auto nada = [](Servidor&, const Servidor::Tanda&) {};
  const std::vector<CasoTanda> casos = {
      {"firma y devuelve", {kPIN}, nada, {}, "", "CS", "", ""},
      {"PIN cancelado",
       {kCancela},
       nada,
       {},
       "el usuario canceló la firma",
       "",
       "BATCH_CANCEL",
       "cancelado en el PIN"},
      {"tres PIN equivocados",
       {"111111", "222222", "333333"},
       nada,
       {},
       "máximo de intentos alcanzado",
       "",
       "BATCH_CANCEL",
       "máximo de intentos"},
      {"PIN bloqueado",
       {"111111"},
       nada,
       {{"SELLOMAR_FALLA_LOGIN", "0xA4"}},
       "token bloqueado — demasiados PINs incorrectos",
       "",
       "BATCH_FAILED",
       "token bloqueado"},
      {"certificado rechazado",
       {kPIN},
       [](Servidor& s, const Servidor::Tanda&) { s.FallarPut("CERT:", 500, "ERROR"); },
       {},
       "no se pudo enviar el certificado: PUT {id}: status=500 body=\"ERROR\"",
       "C",
       "BATCH_FAILED",
       "no se pudo enviar el certificado"},
      {"digests que nunca llegan",
       {kPIN},
       [](Servidor& s, const Servidor::Tanda& t) { s.SiemprePendiente(t.manifest); },
       {},
       "el servidor está tardando más de lo normal: no preparó los documentos en 2m0s. No se firmó "
       "nada y los números vuelven al circuito — probá de nuevo en un rato",
       "C",
       "BATCH_FAILED",
       "el servidor no preparó los documentos"},
      {"un digest de más",
       {kPIN},
       [](Servidor& s, const Servidor::Tanda& t) {
         s.AlterarDigests(t.manifest, Alteracion::UnoDeMas);
       },
       {},
       "el manifiesto pedía firmar 3 documentos y el servidor mandó 4 digests — no se firma una "
       "tanda incompleta",
       "C",
       "BATCH_FAILED",
       "faltan digests"},
      {"el token no firma el segundo",
       {kPIN},
       nada,
       {{"SELLOMAR_FALLA", "C_SignInit:2:0x6"}},
       "falló la firma de la tanda (el token no pudo firmar el documento {d2}: SignInit: pkcs11: "
       "0x6: CKR_FUNCTION_FAILED).\n\nNinguno de los 3 quedó firmado y los números vuelven al "
       "circuito. Podés volver a intentarlo.",
       "C",
       "BATCH_FAILED",
       "falló la firma"},
      {"el token se desconecta en el login",
       {kPIN, kPIN},
       nada,
       {{"SELLOMAR_FALLA", "C_Login:1:0xB3"}},
       kDesconectado,
       "",
       "BATCH_FAILED",
       "token desconectado",
       1},
      // Each signature asks C_Sign twice (length, then value): the 5th is the 3rd's.
      {"el token se desconecta en la tercera firma",
       {kPIN},
       nada,
       {{"SELLOMAR_FALLA", "C_Sign:3:0x32"}},
       "falló la firma de la tanda (" + kDesconectado +
           ").\n\nNinguno de los 3 quedó firmado y "
           "los números vuelven al circuito. Podés volver a intentarlo.",
       "C",
       "BATCH_FAILED",
       "falló la firma",
       1},
      {"el token acepta el PIN y no tiene certificado",
       {kPIN, kPIN},
       nada,
       SinCertificado(),
       "no se encontró certificado en el token",
       "",
       "BATCH_FAILED",
       "no se encontró certificado en el token",
       1,
       "Login intento 1: no se encontró certificado en el token"},
      {"la clave del mismo CKA_ID no es la del certificado",
       {kPIN, kPIN},
       nada,
       ClaveAjena(),
       "la única clave privada del token no corresponde a ninguno de sus certificados",
       "",
       "BATCH_FAILED",
       "la única clave privada del token no corresponde a ninguno de sus certificados",
       1,
       "Login intento 1: la única clave privada del token no corresponde a ninguno de sus certificados"},
      {"firmas rechazadas",
       {kPIN},
       [](Servidor& s, const Servidor::Tanda&) { s.FallarPut("SIGS:", 500, "ERROR"); },
       {},
       "no se pudieron devolver las firmas: PUT {id}: status=500 body=\"ERROR\"",
       "CS",
       "BATCH_FAILED",
       "no se pudieron devolver las firmas"},
  };

  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const prueba::EntornoDeFallas registro;
    NuevoCaso();
    const auto t = servidor_->CrearTanda({"uno", "dos", "tres"});
    c.preparar(*servidor_, t);
    prueba::GuionPIN(c.pines);

    auto variables = std::make_optional<Variables>(c.entorno);
    auto r = handleBatch(*corrida_, Params(t.link));
    variables.reset();

    std::string esperado = Reemplazar(Reemplazar(c.error, "{manifest}", t.manifest), "{id}", t.sessionid);
    esperado = Reemplazar(esperado, "{d1}", t.docs[0].fileid);
    esperado = Reemplazar(esperado, "{d2}", t.docs[1].fileid);
    if (esperado.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().mensaje();
      const auto firmas = servidor_->Firmas(t.sessionid);
      EXPECT_TRUE(firmas.todasOk);
      EXPECT_EQ(firmas.verificadas, 3);
      EXPECT_TRUE(Logueado("Login OK — firmando la tanda"));
      EXPECT_TRUE(Logueado("tanda: 3 documentos firmados y enviados"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().mensaje(), esperado);
    }
    std::vector<std::string> puts;
    for (char k : c.puts) puts.push_back(t.sessionid + (k == 'C' ? ":CERT:" : ":SIGS:"));
    if (!c.palabra.empty()) {
      for (const auto& d : t.docs) puts.push_back(d.sessionid + ":CANCEL");
      puts.push_back(t.sessionid + ":" + c.palabra);
      EXPECT_TRUE(Logueado("tanda: cancelando las 3 sesiones (" + c.razon + ")")) << TodoElLog();
    }
    EXPECT_EQ(Puts(), puts);
    EXPECT_EQ(TokensCerrados(registro), 1) << "the token is closed exactly once";
    if (c.dialogos >= 0) {
      EXPECT_EQ(prueba::DialogosPIN().size(), static_cast<size_t>(c.dialogos));
    }
    if (!c.linea.empty()) {
      EXPECT_TRUE(Logueado(c.linea)) << TodoElLog();
    }
    EXPECT_TRUE(Logueado("tanda: manifiesto=" + t.manifest + " id=" + t.sessionid));
    EXPECT_TRUE(Logueado("tanda: 3 documentos"));
    // Once signing has started the progress window is up, and it is closed on every path.
    const bool firmando = c.error.empty() || c.razon == "falló la firma" ||
                          c.razon == "no se pudieron devolver las firmas";
    const auto ventana = prueba::LlamadasProgreso();
    EXPECT_EQ(ventana.empty(), !firmando);
    if (!ventana.empty()) {
      EXPECT_EQ(ventana.front().tipo, prueba::LlamadaProgreso::Abrir);
      EXPECT_EQ(ventana.back().tipo, prueba::LlamadaProgreso::Cerrar);
    }
  }
}

TEST_F(Flujos, TandaAntesDelTokenNoMandaNada) {
  struct Caso {
    const char* nombre;
    std::function<void(Servidor&, const Servidor::Tanda&)> preparar;
    std::string error;
  };
  const std::vector<Caso> casos = {
      {"manifiesto no encontrado",
       [](Servidor& s, const Servidor::Tanda& t) { prueba::NoEncontrado(s, t.manifest); },
       "no se pudo leer la lista de documentos: GET {manifest}: no encontrado (sesión expiró o id "
       "inválido)"},
      {"manifiesto de otra versión",
       [](Servidor& s, const Servidor::Tanda& t) {
         prueba::Manifiesto m;
         m.version = "1_1";
         s.FijarManifiesto(t.manifest, m);
       },
       storage::ErrServidorNoSoporta.mensaje()},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const prueba::EntornoDeFallas registro;
    servidor_->LimpiarDiario();
    servidor_->QuitarFallas();
    const auto t = servidor_->CrearTanda({"a", "b", "c"});
    c.preparar(*servidor_, t);
    prueba::GuionPIN({kPIN});
    auto r = handleBatch(*corrida_, Params(t.link));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), Reemplazar(c.error, "{manifest}", t.manifest));
    EXPECT_EQ(Puts(), std::vector<std::string>{});
    EXPECT_EQ(prueba::DialogosPIN().size(), 0u) << "no PIN asked";
    // The token was opened while the manifest was read: closed once, unused
    // (by the opening's own thread when it had not ended yet: the manifest's
    // error does not wait for it).
    const auto hasta = std::chrono::steady_clock::now() + 60s;
    while (TokensCerrados(registro) < 1 && std::chrono::steady_clock::now() < hasta) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(TokensCerrados(registro), 1);
    for (const auto& l : Log()) {
      EXPECT_FALSE(l.starts_with("driver ") || l.starts_with("Token detectado")) << "token lines: " << l;
    }
  }
}

// A signal while the manifest is being read: the read ends at once and the
// batch ends as a signal's end (no notice waits for a click), with nothing
// sent. In a child process, as the signal stays recorded for the whole
// process.
TEST_F(Flujos, UnaSenalDuranteElManifiestoEsUnaSenal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstalarSenales();
        // The run's own clock, which a signal interrupts.
        corrida_ = std::make_unique<Corrida>(AjustesDeCompilacion());
        const auto t = servidor_->CrearTanda({"a", "b"});
        servidor_->Demorar("rt", 20000, t.manifest);
        std::thread([this, manifiesto = t.manifest] {
          // The signal comes once the server holds the manifest's request.
          const auto limite = std::chrono::steady_clock::now() + 60s;
          for (;;) {
            bool visto = false;
            for (const auto& p : servidor_->Diario()) visto = visto || p.id == manifiesto;
            if (visto || std::chrono::steady_clock::now() > limite) break;
            std::this_thread::sleep_for(10ms);
          }
          kill(getpid(), SIGTERM);
        }).detach();
        auto r = handleBatch(*corrida_, Params(t.link));
        const bool senal = !r && Is(r.error(), ErrSenal);
        std::fprintf(stderr, "error=%s senal=%d puts=%zu\n", r ? "" : r.error().mensaje().c_str(),
                     senal ? 1 : 0, Puts().size());
        std::_Exit(senal && Puts().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "senal=1");
}

// The token is opened while the manifest is read; the token's lines still
// come after the manifest's, as when one followed the other.
TEST_F(Flujos, LasLineasDelTokenVanTrasLasDelManifiesto) {
  const auto t = servidor_->CrearTanda({"a", "b", "c"});
  prueba::Falla lento;
  lento.endpoint = "rt";
  lento.id = t.manifest;
  lento.veces = 1;
  lento.demoraMs = 300;  // the token is open well before the manifest arrives
  servidor_->AgregarFalla(lento);
  prueba::GuionPIN({kPIN});
  ASSERT_TRUE(handleBatch(*corrida_, Params(t.link)).has_value());
  std::vector<std::string> esperadas = {"tanda: manifiesto=" + t.manifest + " id=" + t.sessionid,
                                        "tanda: 3 documentos", "driver elegido: ",
                                        "Token detectado: ", "Login OK — firmando la tanda"};
  std::vector<std::string> vistas;
  for (const auto& l : Log()) {
    for (const auto& e : esperadas) {
      // Those that end in a blank are the lines' beginnings.
      if (l == e || (e.back() == ' ' && l.starts_with(e))) vistas.push_back(e);
    }
  }
  EXPECT_EQ(vistas, esperadas) << TodoElLog();
}

TEST_F(Flujos, TandaUnCANCELRechazadoSeLogueaYSigue) {
  const auto t = servidor_->CrearTanda({"a", "b", "c"});
  servidor_->RechazarPalabra(t.docs[1].sessionid, "CANCEL");
  prueba::GuionPIN({kCancela});
  auto r = handleBatch(*corrida_, Params(t.link));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), "el usuario canceló la firma");
  EXPECT_EQ(Puts(), (std::vector<std::string>{t.docs[0].sessionid + ":CANCEL", t.docs[1].sessionid + ":CANCEL",
                                              t.docs[2].sessionid + ":CANCEL", t.sessionid + ":BATCH_CANCEL"}));
  EXPECT_TRUE(Logueado("tanda: no se pudo cancelar " + t.docs[1].sessionid + ": PUT " + t.docs[1].sessionid +
                       ": status=500 body=\"NO\""))
      << TodoElLog();
}

TEST_F(Flujos, TandaProgresoYDialogo) {
  // The token fails on the second signature: progress reached 2, nothing sent.
  const auto t = servidor_->CrearTanda({"a", "b", "c"});
  setenv("SELLOMAR_FALLA_FIRMA", "2", 1);
  prueba::GuionPIN({kPIN});
  ASSERT_FALSE(handleBatch(*corrida_, Params(t.link)).has_value());
  unsetenv("SELLOMAR_FALLA_FIRMA");
  EXPECT_TRUE(Logueado("Firmando 1 de 3…"));
  EXPECT_TRUE(Logueado("Firmando 2 de 3…"));
  EXPECT_FALSE(Logueado("Firmando 3 de 3…"));
  using L = prueba::LlamadaProgreso;
  EXPECT_EQ(prueba::LlamadasProgreso(),
            (std::vector<L>{{L::Abrir, "Sellomar — Firma en tanda", "Firmando 1 de 3…", 0},
                            {L::Actualizar, "", "Firmando 1 de 3…", 0},
                            {L::Actualizar, "", "Firmando 2 de 3…", 1.0 / 3},
                            {L::Cerrar, "", "", 0}}));
  ASSERT_EQ(prueba::DialogosPIN().size(), 1u);
  EXPECT_NE(prueba::DialogosPIN()[0].texto.find("\n\nFIRMA EN TANDA\nVas a firmar 3 documentos\n"),
            std::string::npos);

  // A batch of one: no progress lines and no batch section in the dialog.
  bitacora_->Olvidar();
  prueba::ReiniciarGuion();
  const auto uno = servidor_->CrearTanda({"solo"});
  prueba::GuionPIN({kPIN});
  ASSERT_TRUE(handleBatch(*corrida_, Params(uno.link)).has_value());
  for (const auto& l : Log()) EXPECT_EQ(l.rfind("Firmando ", 0), std::string::npos) << l;
  EXPECT_TRUE(prueba::LlamadasProgreso().empty());
  ASSERT_EQ(prueba::DialogosPIN().size(), 1u);
  EXPECT_EQ(prueba::DialogosPIN()[0].texto.find("FIRMA EN TANDA"), std::string::npos);
}

// ---------------------------------------------------------------- what real tokens demand

// A key that asks for the PIN at every signature: one PIN typed for the whole
// batch, every signature checked by the server; a wrong PIN first is retried
// as usual; a context login refused mid-batch cancels the batch whole.
TEST_F(Flujos, UnaClaveQuePideElPINEnCadaFirma) {
  {
    const Variables v(PINEnCadaFirma());
    const auto f = servidor_->CrearFirma("resolución");
    prueba::GuionPIN({"000000", kPIN});
    auto r = handleSign(*corrida_, Params(f.link));
    ASSERT_TRUE(r.has_value()) << r.error().mensaje();
    EXPECT_TRUE(servidor_->Firmas(f.sessionid).todasOk);
    EXPECT_EQ(servidor_->Firmas(f.sessionid).verificadas, 1);
    EXPECT_EQ(prueba::DialogosPIN().size(), 2u);
    EXPECT_TRUE(Logueado("la clave del token pide el PIN en cada firma")) << TodoElLog();
  }
  {
    NuevoCaso();
    const Variables v(PINEnCadaFirma());
    prueba::EntornoDeFallas hsm;
    std::vector<std::string> docs;
    for (int i = 1; i <= 12; ++i)
      docs.push_back("doc " + std::to_string(i));
    const auto t = servidor_->CrearTanda(docs);
    prueba::GuionPIN({kPIN});
    ASSERT_TRUE(handleBatch(*corrida_, Params(t.link)).has_value());
    EXPECT_EQ(servidor_->Firmas(t.sessionid).verificadas, 12);
    EXPECT_EQ(prueba::DialogosPIN().size(), 1u);
    EXPECT_EQ(hsm.Leer().Cuantas("C_Login"), 13) << "the user's login and one per signature";
  }
  {
    NuevoCaso();
    // The 1st C_Login is the user's; the 8th is the 7th signature's.
    const Variables v(PINEnCadaFirma());
    const Variables falla(std::map<std::string, std::string>{{"SELLOMAR_FALLA", "C_Login:8:0xA0"}});
    std::vector<std::string> docs;
    for (int i = 1; i <= 10; ++i)
      docs.push_back("doc " + std::to_string(i));
    const auto t = servidor_->CrearTanda(docs);
    prueba::GuionPIN({kPIN, kPIN});
    auto r = handleBatch(*corrida_, Params(t.link));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(),
              "falló la firma de la tanda (el token no pudo firmar el documento " +
                  t.docs[6].fileid +
                  ": el token no aceptó el PIN para firmar: pkcs11: 0xA0: CKR_PIN_INCORRECT).\n\n"
                  "Ninguno de los 10 quedó firmado y los números vuelven al circuito. Podés volver "
                  "a intentarlo.");
    std::vector<std::string> esperado = {t.sessionid + ":CERT:"};
    for (const auto& d : t.docs)
      esperado.push_back(d.sessionid + ":CANCEL");
    esperado.push_back(t.sessionid + ":BATCH_FAILED");
    EXPECT_EQ(Puts(), esperado);
    EXPECT_EQ(prueba::DialogosPIN().size(), 1u) << "no second PIN dialog";
  }
  for (const auto& l : Log())
    EXPECT_EQ(l.find(kPIN), std::string::npos) << l;
}

// A reader with its own keypad: the dialog has no field and one more line, the
// login waits for the reader on another thread; cancelling while waiting ends
// the run as a cancel.
TEST_F(Flujos, UnLectorConTeclado) {
  const std::map<std::string, std::string> lector = {{"SELLOMAR_FALLAS_FLAGS", "0x100"},
                                                     {"SELLOMAR_PIN_TECLADO", kPIN},
                                                     {"SELLOMAR_DEMORA", "C_Login:200"}};
  {
    const Variables v(lector);
    const auto t = servidor_->CrearTanda({"a", "b", "c"});
    ASSERT_TRUE(handleBatch(*corrida_, Params(t.link)).has_value());
    EXPECT_EQ(servidor_->Firmas(t.sessionid).verificadas, 3);
    EXPECT_TRUE(prueba::DialogosPIN().empty()) << "no PIN typed on the computer";
    const auto esperas = prueba::EsperasLectora();
    ASSERT_EQ(esperas.size(), 1u);
    const std::string linea = "\n\nIngresá el PIN en el teclado del lector.";
    ASSERT_GT(esperas[0].texto.size(), linea.size());
    EXPECT_EQ(esperas[0].texto.substr(esperas[0].texto.size() - linea.size()), linea);
    EXPECT_NE(esperas[0].texto.find("Vas a firmar 3 documentos"), std::string::npos);
  }
  {
    NuevoCaso();
    const Variables v(lector);
    const auto t = servidor_->CrearTanda({"a", "b"});
    prueba::GuionLectora({false});
    const prueba::EntornoDeFallas registro;
    auto r = handleBatch(*corrida_, Params(t.link));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), "el usuario canceló la firma");
    EXPECT_EQ(Puts(), (std::vector<std::string>{t.docs[0].sessionid + ":CANCEL",
                                                t.docs[1].sessionid + ":CANCEL",
                                                t.sessionid + ":BATCH_CANCEL"}));
    EXPECT_EQ(TokensCerrados(registro), 1);
  }
}

// A reader with its own keypad and a key that asks for the PIN at every
// signature: the reader's instruction is up from before the first signature
// until after the last one, once for the batch.
TEST_F(Flujos, UnLectorConTecladoYUnaClaveQuePideElPINEnCadaFirma) {
  const Variables v(PINEnCadaFirma());
  {
    const Variables lector(std::map<std::string, std::string>{
        {"SELLOMAR_FALLAS_FLAGS", "0x100"}, {"SELLOMAR_PIN_TECLADO", kPIN}});
    prueba::EntornoDeFallas hsm;
    const auto t = servidor_->CrearTanda({"a", "b", "c"});
    auto r = handleBatch(*corrida_, Params(t.link));
    ASSERT_TRUE(r.has_value()) << r.error().mensaje() << TodoElLog();
    EXPECT_EQ(servidor_->Firmas(t.sessionid).verificadas, 3);
    EXPECT_EQ(hsm.Leer().Cuantas("C_Login"), 4) << "the reader's login and one per signature";
    const auto [titulo, texto] = ui::textoDeLectoraCadaFirma(3);
    EXPECT_EQ(prueba::Indicaciones(),
              (std::vector<prueba::Indicacion>{{titulo, texto, false}, {"", "", true}}));
  }
  // Without a keypad the PIN typed once serves every signature: no instruction.
  NuevoCaso();
  const auto f = servidor_->CrearFirma("resolución");
  prueba::GuionPIN({kPIN});
  ASSERT_TRUE(handleSign(*corrida_, Params(f.link)).has_value());
  EXPECT_TRUE(prueba::Indicaciones().empty());
}

// A PIN outside the token's lengths never reaches it and costs no attempt:
// the dialog comes back with the allowed lengths.
TEST_F(Flujos, UnPINDeLargoImposibleNoGastaIntentos) {
  const Variables v(std::map<std::string, std::string>{{"SELLOMAR_FALLAS_PIN_MIN", "6"},
                                                       {"SELLOMAR_FALLAS_PIN_MAX", "8"}});
  prueba::EntornoDeFallas hsm;
  const auto f = servidor_->CrearFirma("doc");
  prueba::GuionPIN({"1", "12345", "123456789", "1234", kPIN});
  auto r = handleSign(*corrida_, Params(f.link));
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  EXPECT_EQ(hsm.Leer().Cuantas("C_Login"), 1) << "only the PIN of a valid length";
  const auto dialogos = prueba::DialogosPIN();
  ASSERT_EQ(dialogos.size(), 5u);
  EXPECT_EQ(dialogos[0].texto.rfind("TOKEN DETECTADO\n", 0), 0u);
  for (size_t i = 1; i < dialogos.size(); ++i) {
    EXPECT_EQ(dialogos[i].texto,
              "El PIN debe tener entre 6 y 8 caracteres.\n\n" + dialogos[0].texto);
  }
  EXPECT_TRUE(Logueado("PIN de largo 1 y el token acepta de 6 a 8: se pide de nuevo"));
  EXPECT_FALSE(Logueado("Login intento 1: PIN incorrecto"));
}

// ---------------------------------------------------------------- digest signing

TEST_F(Flujos, FirmarDigestsTodoONada) {
  auto apertura = pkcs11::Open({prueba::ModuloFallas()}).apertura;
  ASSERT_TRUE(apertura.has_value()) << apertura.error().mensaje();
  pkcs11::Token& token = *apertura->token;
  const AlSalir cerrar([&token] { token.Close(); });
  ASSERT_TRUE(token.Login(kPIN).has_value());

  const Bytes d1 = prueba::SHA256De("uno"), d2 = prueba::SHA256De("dos"), d3 = prueba::SHA256De("tres");
  const std::vector<storage::DigestItem> digests = {
      {"a", base64::Codificar(d1, base64::Alfabeto::Estandar, true)},
      {"b", base64::Codificar(d2, base64::Alfabeto::URL, false)},  // tolerated variant
      {"c", base64::Codificar(d3, base64::Alfabeto::Estandar, false)},
  };
  std::vector<long> vistos;
  auto firmas = firmarDigests(token, digests, [&](long k) { vistos.push_back(k); }, {});
  ASSERT_TRUE(firmas.has_value()) << firmas.error().mensaje();
  EXPECT_EQ(vistos, (std::vector<long>{1, 2, 3}));
  ASSERT_EQ(firmas->size(), 3u);
  const Bytes* esperados[] = {&d1, &d2, &d3};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*firmas)[i].ID, digests[i].ID);
    auto sig = base64::Decodificar((*firmas)[i].SigB64, base64::Alfabeto::Estandar, true);
    ASSERT_TRUE(sig.has_value()) << "standard padded Base64";
    EXPECT_TRUE(prueba::VerificaFirma(token.CertificateDER(), *esperados[i], *sig));
  }
  EXPECT_TRUE(Logueado("3 documento(s) firmado(s) por el token"));

  // The third digest is one byte short: reported after progress 3, no list.
  bitacora_->Olvidar();
  vistos.clear();
  auto corto = digests;
  corto[2].DigestB64 = base64::Codificar(Bytes(31, 7), base64::Alfabeto::Estandar, true);
  auto r = firmarDigests(token, corto, [&](long k) { vistos.push_back(k); }, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), "documento c: el servidor mandó un digest de 31 bytes y un SHA-256 son 32 — no se firma");
  EXPECT_EQ(vistos, (std::vector<long>{1, 2, 3}));
  EXPECT_TRUE(Log().empty()) << "nothing logged on failure";

  auto vacia = firmarDigests(token, {}, {}, {});
  ASSERT_TRUE(vacia.has_value());
  EXPECT_TRUE(vacia->empty());
  EXPECT_TRUE(Logueado("0 documento(s) firmado(s) por el token"));
}

// The run's answer is what stops the PIN loop and the signatures: a dialog
// that closed because the run is being stopped ends the loop as a signal
// does (however the answer reads afterwards), and the signer stops between
// two signatures once it says so.
TEST_F(Flujos, ElLoopYLaFirmaSeDetienenConLaRespuestaDeLaCorrida) {
  auto apertura = pkcs11::Open({prueba::ModuloFallas()}).apertura;
  ASSERT_TRUE(apertura.has_value()) << apertura.error().mensaje();
  pkcs11::Token& token = *apertura->token;
  const AlSalir cerrar([&token] { token.Close(); });

  // The loop asks once before the dialog; the dialog's poll then hears "stop";
  // the answer is "go on" again by the time the dialog has returned.
  prueba::GuionPIN({kPIN});
  int preguntas = 0;
  auto login = loopDelPIN(token, dialogoDeToken(apertura->info, 1, "localhost"),
                          [&preguntas] { return ++preguntas == 2; });
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().fin, Fin::Senal);
  EXPECT_TRUE(Is(login.error().error, ErrSenal));
  EXPECT_TRUE(Is(login.error().error, ui::ErrCancelado));
  EXPECT_EQ(prueba::RespuestasPendientes(), 1u) << "nothing typed was taken";

  ASSERT_TRUE(token.Login(kPIN).has_value());
  const std::vector<storage::DigestItem> digests = {
      {"a", base64::Codificar(prueba::SHA256De("uno"), base64::Alfabeto::Estandar, true)},
      {"b", base64::Codificar(prueba::SHA256De("dos"), base64::Alfabeto::Estandar, true)},
  };
  std::vector<long> vistos;
  bool parar = false;
  auto firmas = firmarDigests(
      token, digests,
      [&](long k) {
        vistos.push_back(k);
        parar = true;
      },
      [&parar] { return parar; });
  ASSERT_FALSE(firmas.has_value());
  EXPECT_TRUE(Is(firmas.error(), ErrSenal));
  EXPECT_EQ(vistos, (std::vector<long>{1})) << "stopped before the second signature";
}

// ---------------------------------------------------------------- signals

// The digest wait sleeps through the run's clock: a signal ends a pause at
// once, however long, and the wait then gives up. In a child process, as the
// signal stays recorded for the whole process.
TEST(Senales, UnaSenalCortaLaPausaDeLaEspera) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstalarSenales();
        const Corrida corrida(AjustesDeCompilacion());
        std::thread([] {
          std::this_thread::sleep_for(200ms);
          kill(getpid(), SIGTERM);
        }).detach();
        const auto inicio = std::chrono::steady_clock::now();
        corrida.cliente.reloj.dormir(30s);
        const auto tardo = std::chrono::steady_clock::now() - inicio;
        const bool interrumpido = corrida.cliente.reloj.interrumpido();
        std::fprintf(stderr, "pausa de %lld ms, interrumpido=%d\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(tardo).count()),
                     interrumpido ? 1 : 0);
        std::_Exit(tardo < 5s && interrumpido ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "interrumpido=1");
}

}  // namespace
}  // namespace sellomar::app
