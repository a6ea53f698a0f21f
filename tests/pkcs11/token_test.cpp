// The token component against real SoftHSM tokens: opening through the driver
// list, describing the token, logging in, choosing, signing (every signature
// checked with OpenSSL against the certificate) and closing. Faults SoftHSM
// will not produce on demand (a locked PIN, a refused PIN length) come from
// the fault-injecting driver in front of it, which also records the calls.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "certificado.h"
#include "apertura.h"
#include "digest_info.h"
#include "driver.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {
namespace {

using prueba::ClavePrueba;
using prueba::DatosCert;
using prueba::kPINPrueba;
using prueba::TokenPrueba;

constexpr time_t kDia = 24 * 3600;

// Collects the log lines of the test's lifetime.
// SoftHSM's slots with a token, in its order: their ids and labels.
std::vector<std::pair<std::string, std::string>> RanurasYEtiquetas() {
  std::vector<std::pair<std::string, std::string>> out;
  auto d = cargarModulo(prueba::ModuloSoftHSM());
  if (!d || !d->Initialize()) return out;
  if (auto slots = d->GetSlotList(true)) {
    for (CK_SLOT_ID s : *slots) {
      auto info = d->GetTokenInfo(s);
      out.emplace_back(std::to_string(s), info ? info->label : "?");
    }
  }
  d->Descargar();
  return out;
}
std::vector<std::string> Ranuras() {
  std::vector<std::string> out;
  for (auto& [r, e] : RanurasYEtiquetas()) out.push_back(r);
  return out;
}
std::vector<std::string> Etiquetas() {
  std::vector<std::string> out;
  for (auto& [r, e] : RanurasYEtiquetas()) out.push_back(e);
  return out;
}

// Notes joined, one per line.
std::string Todo(const Notas& notas) { return fmt::format("{}", fmt::join(notas, "\n")); }

// ---- SoftHSM behind the fault-injecting driver ------------------------------------

// The driver's switches for the test's lifetime, and the token opened through it.
class ConFallas {
 public:
  ConFallas(std::initializer_list<std::pair<std::string, std::string>> v = {}) : entorno(v) {}
  Resultado<Apertura> Abrir() { return Open({prueba::ModuloFallas()}).apertura; }
  prueba::Llamadas Llamadas() const { return entorno.Leer(); }
  prueba::EntornoDeFallas entorno;
};

std::string Hex(const Bytes& b) {
  static const char kDigitos[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigitos[c >> 4];
    s += kDigitos[c & 0xF];
  }
  return s;
}

Bytes Concatenar(const uint8_t* a, size_t n, const Bytes& b) {
  Bytes r(a, a + n);
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// ---- Open through the driver list ------------------------------------------------

TEST(Token, LaListaDeDriversEncuentraSoftHSMYLaFirmaVerifica) {
  auto def = prueba::CrearTokenPorDefecto();
  Notas notas;
  ConFallas hsm;
  {
    // A list: a path that does not exist, then SoftHSM (behind the recording
    // driver).
    auto [a, abierto] = Open({"/nonexistent/libsellomar-ninguno.so", prueba::ModuloFallas()});
    notas = abierto;
    ASSERT_TRUE(a.has_value()) << a.error().mensaje();
    EXPECT_EQ(a->info.Label, "Token de prueba");
    EXPECT_EQ(a->info.Manufacturer, "SoftHSM project");
    EXPECT_EQ(a->info.Subject, "María Pérez");
    EXPECT_EQ(a->info.SerialNumber, "CUIL 20123456789");
    auto cert = Certificado::DesdeDER(def.certDER);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(a->info.ValidUntil, FechaLocal(cert->NotAfter()));
    EXPECT_EQ(notas, Notas{"driver elegido: " + prueba::ModuloFallas()});

    Token& t = *a->token;
    EXPECT_TRUE(t.CertificateDER().empty()) << "no certificate before login";
    auto mal = t.Login("654321");
    ASSERT_FALSE(mal.has_value());
    EXPECT_EQ(mal.error().mensaje(), "PIN incorrecto");
    EXPECT_FALSE(Is(mal.error(), ErrTokenBloqueado));

    ASSERT_TRUE(t.Login(kPINPrueba).has_value());
    EXPECT_EQ(t.CertificateDER(), def.certDER);
    for (auto& n : t.TomarNotas()) notas.push_back(n);

    const Bytes digest = prueba::SHA256De("documento de prueba");
    auto firma = t.GetSigner().Sign(digest);
    ASSERT_TRUE(firma.has_value()) << firma.error().mensaje();
    EXPECT_EQ(firma->size(), 256u);
    EXPECT_TRUE(prueba::VerificaFirma(t.CertificateDER(), digest, *firma));
    // The check is real: another digest does not verify.
    EXPECT_FALSE(prueba::VerificaFirma(t.CertificateDER(), prueba::SHA256De("otro"), *firma));

    t.Close();
    EXPECT_EQ(hsm.Llamadas().Cuantas("C_Finalize"), 1);
    t.Close();  // idempotent
    EXPECT_EQ(hsm.Llamadas().Cuantas("C_Finalize"), 1);
  }
  // The destructor of a closed token closes nothing more.
  EXPECT_EQ(hsm.Llamadas().Cuantas("C_Finalize"), 1);
  // Only the choice was noted: nothing of the PIN.
  EXPECT_EQ(Todo(notas).find(kPINPrueba), std::string::npos);
  EXPECT_EQ(Todo(notas).find("654321"), std::string::npos);
}

TEST(Token, UnaRutaDadaEsLaUnicaQueSePrueba) {
  auto def = prueba::CrearTokenPorDefecto();
  auto [no, notas] = Open({"/nonexistent/libotro.so"});
  ASSERT_FALSE(no.has_value());
  EXPECT_TRUE(no.error() == ErrSinDriver);
  EXPECT_TRUE(notas.empty());

  auto si = Open({prueba::ModuloSoftHSM()}).apertura;
  ASSERT_TRUE(si.has_value()) << si.error().mensaje();
  EXPECT_EQ(si->info.Label, "Token de prueba");
}

TEST(Token, UnTokenSinInicializarEsComoNingunToken) {
  // SoftHSM always offers an uninitialized token in a free slot: alone, it is
  // no token to use, and the message says what was seen.
  TokenPrueba vacio("x", /*inicializar=*/false);
  const auto ranuras = Ranuras();
  ASSERT_EQ(ranuras.size(), 1u);
  const std::string ranura = ranuras[0];
  auto [a, notas] = Open({"/nonexistent/libsellomar-ninguno.so", prueba::ModuloSoftHSM()});
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(Is(a.error(), ErrNoHayTokens));
  EXPECT_EQ(a.error().mensaje(),
            "no hay tokens conectados: se probaron los controladores instalados (libsofthsm2.so) y ninguno "
            "detecta un token que se pueda usar; se vio un token sin inicializar en la ranura " +
                ranura + " (libsofthsm2.so)");
  EXPECT_EQ(notas, (Notas{"ranura " + ranura + ": el token \"\" no está inicializado: se pasa por alto",
                          "driver " + prueba::ModuloSoftHSM() + ": cargó pero no ve ningún token conectado"}));
}

// Several tokens behind one driver (a proxy's modules, a card's two PINs):
// the one that shows a certificate is opened, first or last in the slot list;
// the others are passed over, noted. With none showing one, the first that
// opens, as a lone token would be.
TEST(Token, ElTokenQueMuestraUnCertificadoEntreVarios) {
  for (int conCert : {0, 1, -1}) {  // position of the token with a certificate; -1: none
    SCOPED_TRACE(conCert);
    TokenPrueba store("uno");
    store.InicializarOtro("dos");
    // By slot, SoftHSM's free slot last; read before Open loads the module.
    const auto etiquetas = Etiquetas();
    const auto ranuras = Ranuras();
    ASSERT_EQ(etiquetas.size(), 3u);
    ASSERT_EQ(ranuras.size(), 3u);
    ClavePrueba clave = ClavePrueba::RSA(2048);
    const Bytes der = prueba::HacerCertificado(clave, DatosCert{});
    const std::string elegida = etiquetas[conCert < 0 ? 0 : static_cast<size_t>(conCert)];
    store.Usar(elegida);
    store.ImportarClave(clave, "01");
    if (conCert >= 0) store.ImportarCertificado(der, "01");
    auto [a, notas] = Open({prueba::ModuloSoftHSM()});
    ASSERT_TRUE(a.has_value()) << a.error().mensaje();
    EXPECT_EQ(a->info.Label, elegida);
    const std::string otra = etiquetas[elegida == etiquetas[0] ? 1 : 0];
    std::vector<std::string> esperadas;
    if (conCert == 0) {
      // Chosen at once: nothing passed over.
    } else if (conCert == 1) {
      esperadas = {"ranura " + ranuras[0] + ": el token \"" + otra + "\" no muestra certificados",
                   "ranura elegida: " + ranuras[1] + " (token \"" + elegida + "\", muestra certificados)"};
    } else {
      esperadas = {"ranura " + ranuras[0] + ": el token \"" + elegida + "\" no muestra certificados",
                   "ranura " + ranuras[1] + ": el token \"" + otra + "\" no muestra certificados",
                   "ranura " + ranuras[2] + ": el token \"\" no está inicializado: se pasa por alto",
                   "ranura elegida: " + ranuras[0] + " (token \"" + elegida +
                       "\"; ninguno muestra certificados: el primero que abre)"};
    }
    esperadas.push_back("driver elegido: " + prueba::ModuloSoftHSM());
    EXPECT_EQ(notas, esperadas);
    if (conCert >= 0) {
      ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
      EXPECT_EQ(a->token->CertificateDER(), der);
    }
  }
}

// ---- Login ---------------------------------------------------------------------

TEST(Token, PINBloqueadoEsErrTokenBloqueado) {
  auto def = prueba::CrearTokenPorDefecto();
  ConFallas hsm{{"SELLOMAR_FALLA_LOGIN", "0xA4"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  auto r = a->token->Login(kPINPrueba);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTokenBloqueado));
  EXPECT_EQ(r.error().mensaje(), "token bloqueado — demasiados PINs incorrectos");
}

TEST(Token, OtrosCodigosDeLoginSeEnvuelven) {
  auto def = prueba::CrearTokenPorDefecto();
  // The first three logins answer these codes; the fourth reaches SoftHSM.
  ConFallas hsm{{"SELLOMAR_FALLA", "C_Login:1:0xA2,C_Login:2:0x6,C_Login:3:0x80000123"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  struct Caso {
    CK_RV rv;
    std::string mensaje;
  };
  for (const Caso& c : {Caso{CKR_PIN_LEN_RANGE, "login fallido: pkcs11: 0xA2: CKR_PIN_LEN_RANGE"},
                        Caso{CKR_FUNCTION_FAILED, "login fallido: pkcs11: 0x6: CKR_FUNCTION_FAILED"},
                        Caso{0x80000123UL, "login fallido: pkcs11: 0x80000123: "}}) {
    auto r = a->token->Login(kPINPrueba);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), c.mensaje);
    EXPECT_FALSE(Is(r.error(), ErrTokenBloqueado));
    EXPECT_FALSE(Is(r.error(), ErrTrasLogin));
  }
  // The token stays usable after failed logins.
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  EXPECT_EQ(a->token->CertificateDER(), def.certDER);
}

TEST(Token, UnPINVacioLlegaComoNuloYFalla) {
  auto def = prueba::CrearTokenPorDefecto();
  ConFallas hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  auto r = a->token->Login("");
  ASSERT_FALSE(r.has_value());
  // A null pointer and a count of 0, as CKU_USER (1).
  const auto llamadas = hsm.Llamadas();
  std::vector<std::string> logins;
  for (const auto& l : llamadas.Lineas()) {
    if (l.rfind("C_Login", 0) == 0) logins.push_back(l);
  }
  EXPECT_EQ(logins, std::vector<std::string>{"C_Login usuario=1 pin=nulo"});
  // SoftHSM refuses a null PIN as bad arguments or as a wrong PIN.
  EXPECT_FALSE(Is(r.error(), ErrTokenBloqueado));
  EXPECT_TRUE(a->token->CertificateDER().empty());
}

TEST(Token, LoginAceptadoSinCertificadoUtilCierraLaSesionDelUsuario) {
  // A token whose only certificate is EC: the login succeeds, the choice fails.
  TokenPrueba tok;
  ClavePrueba ec = ClavePrueba::EC();
  tok.ImportarClave(ec, "01");
  tok.ImportarCertificado(prueba::HacerCertificado(ec), "01");
  ConFallas hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  EXPECT_EQ(a->info.Subject, "");
  EXPECT_EQ(a->info.SerialNumber, "");
  EXPECT_EQ(a->info.ValidUntil, "");
  for (int intento = 1; intento <= 2; ++intento) {
    auto r = a->token->Login(kPINPrueba);
    ASSERT_FALSE(r.has_value());
    // The real cause is what the message says; the mark tells it from a refused PIN.
    EXPECT_TRUE(Is(r.error(), ErrSinCertificado)) << intento;
    EXPECT_TRUE(Is(r.error(), ErrTrasLogin)) << intento;
    EXPECT_FALSE(Is(r.error(), ErrTokenBloqueado));
    EXPECT_EQ(r.error().mensaje(), "no se encontró certificado en el token") << intento;
  }
  // Each accepted login was logged out again, so the second did not meet a
  // logged-in session.
  EXPECT_EQ(hsm.Llamadas().Solo({"C_Login", "C_Logout"}),
            (std::vector<std::string>{"C_Login", "C_Logout", "C_Login", "C_Logout"}));
  EXPECT_TRUE(a->token->CertificateDER().empty());
}

TEST(Token, UnPINRechazadoNoEsUnFalloTrasElLogin) {
  auto def = prueba::CrearTokenPorDefecto();
  ConFallas hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  auto r = a->token->Login("000000");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), "PIN incorrecto");
  EXPECT_FALSE(Is(r.error(), ErrTrasLogin));
  EXPECT_EQ(hsm.Llamadas().Cuantas("C_Logout"), 0);
}

TEST(Token, ElEstadoDelPINSeLeeDelToken) {
  auto def = prueba::CrearTokenPorDefecto();
  ConFallas hsm{{"SELLOMAR_FALLAS_FLAGS", "0x70100"},  // pad, count low, final try, locked
                {"SELLOMAR_FALLAS_PIN_MIN", "6"},
                {"SELLOMAR_FALLAS_PIN_MAX", "8"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  auto e = a->token->EstadoDelPIN();
  ASSERT_TRUE(e.has_value()) << e.error().mensaje();
  EXPECT_TRUE(e->teclado);
  EXPECT_TRUE(e->pocosIntentos);
  EXPECT_TRUE(e->ultimoIntento);
  EXPECT_TRUE(e->bloqueado);
  EXPECT_EQ(e->largoMinimo, 6u);
  EXPECT_EQ(e->largoMaximo, 8u);

  a->token->Close();

  // SoftHSM's own: none of those flags, and its own PIN lengths.
  auto b = Open({prueba::ModuloSoftHSM()}).apertura;
  ASSERT_TRUE(b.has_value()) << b.error().mensaje();
  auto f = b->token->EstadoDelPIN();
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->teclado || f->pocosIntentos || f->ultimoIntento || f->bloqueado);
  EXPECT_GT(f->largoMaximo, 0u);
  b->token->Close();
  EXPECT_FALSE(b->token->EstadoDelPIN().has_value()) << "a closed token refuses";
}

TEST(Token, ConTecladoEnElLectorElLoginVaSinPIN) {
  // A reader with its own keypad: the login carries no PIN and the reader
  // answers when the user has typed it there.
  auto def = prueba::CrearTokenPorDefecto();
  ConFallas hsm{{"SELLOMAR_FALLAS_FLAGS", "0x100"},
                {"SELLOMAR_PIN_TECLADO", kPINPrueba},
                {"SELLOMAR_DEMORA", "C_Login:200"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  auto e = a->token->EstadoDelPIN();
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->teclado);
  auto r = a->token->Login("");
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  EXPECT_EQ(a->token->CertificateDER(), def.certDER);
  EXPECT_EQ(hsm.Llamadas().Cuantas("C_Login"), 1);
}

// ---- Choosing on a real token ------------------------------------------------------

TEST(Token, LaClaveSeEncuentraPorModuloAunqueElIdDifiera) {
  TokenPrueba tok;
  ClavePrueba clave = ClavePrueba::RSA(2048);
  ClavePrueba ajena = ClavePrueba::RSA(2048);
  Bytes cert = prueba::HacerCertificado(clave);
  tok.ImportarClave(ajena, "01");  // same id as the certificate, other key
  tok.ImportarClave(clave, "02");
  tok.ImportarCertificado(cert, "01");
  auto a = Open({prueba::ModuloSoftHSM()}).apertura;
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  const Bytes d = prueba::SHA256De("x");
  auto f = a->token->GetSigner().Sign(d);
  ASSERT_TRUE(f.has_value()) << f.error().mensaje();
  EXPECT_TRUE(prueba::VerificaFirma(cert, d, *f)) << "signed with the key of the same id";
}

// The authentication certificate expires later; the signature certificate is
// the one shown, and the one whose key signs.
TEST(Token, FirmaConElCertificadoDeFirmaNoConElDeAutenticacion) {
  TokenPrueba tok;
  ClavePrueba firma = ClavePrueba::RSA(2048);
  ClavePrueba autenticacion = ClavePrueba::RSA(2048);
  DatosCert deFirma;
  deFirma.hasta = time(nullptr) + 300 * kDia;
  deFirma.cn = "Firma Digital";
  DatosCert deAutenticacion;
  deAutenticacion.hasta = time(nullptr) + 700 * kDia;
  deAutenticacion.cn = "Autenticación";
  deAutenticacion.usoDeClave = "digitalSignature";
  deAutenticacion.usoExtendido = "clientAuth";
  const Bytes certFirma = prueba::HacerCertificado(firma, deFirma);
  tok.ImportarClave(autenticacion, "9a");
  tok.ImportarCertificado(prueba::HacerCertificado(autenticacion, deAutenticacion), "9a");
  tok.ImportarClave(firma, "9c");
  tok.ImportarCertificado(certFirma, "9c");

  auto a = Open({prueba::ModuloSoftHSM()}).apertura;
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  EXPECT_EQ(a->info.Subject, "Firma Digital");
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  EXPECT_EQ(a->token->CertificateDER(), certFirma);
  const Bytes d = prueba::SHA256De("documento");
  auto f = a->token->GetSigner().Sign(d);
  ASSERT_TRUE(f.has_value()) << f.error().mensaje();
  EXPECT_TRUE(prueba::VerificaFirma(certFirma, d, *f));
}

TEST(Token, ElCertificadoMostradoSinClaveCedeAlQueLaTiene) {
  TokenPrueba tok;
  ClavePrueba conClave = ClavePrueba::RSA(2048);
  ClavePrueba sinClave = ClavePrueba::RSA(2048);
  DatosCert viejo;
  viejo.hasta = time(nullptr) + 30 * kDia;
  viejo.serie = 7;
  DatosCert nuevo;
  nuevo.hasta = time(nullptr) + 700 * kDia;  // preferred before login
  nuevo.cn = "Otra Persona";
  nuevo.serie = 8;
  Bytes certConClave = prueba::HacerCertificado(conClave, viejo);
  Bytes certSinClave = prueba::HacerCertificado(sinClave, nuevo);
  tok.ImportarClave(conClave, "01");
  tok.ImportarCertificado(certConClave, "01");
  tok.ImportarCertificado(certSinClave, "02");

  auto a = Open({prueba::ModuloSoftHSM()}).apertura;
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->info.Subject, "Otra Persona");
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  EXPECT_EQ(a->token->CertificateDER(), certConClave);
  auto c = Certificado::DesdeDER(certConClave);
  EXPECT_EQ(a->token->TomarNotas(), Notas{"el certificado con el que se firma (vence el " +
                                          FechaLocal(c->NotAfter()) + ") no es el que mostró el diálogo del PIN"});
  EXPECT_TRUE(a->token->TomarNotas().empty()) << "taken once";
  const Bytes d = prueba::SHA256De("y");
  auto f = a->token->GetSigner().Sign(d);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(prueba::VerificaFirma(certConClave, d, *f));
}

TEST(Token, SinCertificadoAntesDelLoginNoHayComparacion) {
  // No certificate object at all: nothing shown, and the login reports it.
  TokenPrueba tok;
  tok.ImportarClave(ClavePrueba::RSA(2048), "01");
  auto [a, notas] = Open({prueba::ModuloSoftHSM()});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->info.Subject, "");
  auto r = a->token->Login(kPINPrueba);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrSinCertificado));
  EXPECT_EQ(r.error().mensaje(), ErrSinCertificado.mensaje());
  ASSERT_FALSE(notas.empty());
  EXPECT_EQ(notas.back(), "driver elegido: " + prueba::ModuloSoftHSM());
  for (const auto& l : a->token->TomarNotas()) {
    EXPECT_EQ(l.find("el certificado con el que se firma"), std::string::npos) << l;
  }
}

// ---- Signing ---------------------------------------------------------------------

TEST(Token, CadaDigestTieneSuSignInitYLlegaConElPrefijo) {
  auto def = prueba::CrearTokenPorDefecto();
  ConFallas hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  const Signer s = a->token->GetSigner();
  std::vector<Bytes> digests = {prueba::SHA256De("uno"), prueba::SHA256De("dos"), prueba::SHA256De("tres")};
  for (const auto& d : digests) {
    auto f = s.Sign(d);
    ASSERT_TRUE(f.has_value()) << f.error().mensaje();
    EXPECT_TRUE(prueba::VerificaFirma(def.certDER, d, *f));
  }
  const auto llamadas = hsm.Llamadas();
  EXPECT_EQ(llamadas.Cuantas("C_SignInit"), 3);
  // The data of each C_Sign.
  std::vector<std::string> firmado;
  for (const auto& l : llamadas.Lineas()) {
    if (l.rfind("C_Sign datos=", 0) == 0) firmado.push_back(l.substr(13));
  }
  ASSERT_EQ(firmado.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(firmado[i].size(), 2 * 51u);
    EXPECT_EQ(firmado[i], Hex(Concatenar(kPrefijoSHA256, sizeof kPrefijoSHA256, digests[i])));
  }
  // One C_Sign per signature, into a buffer of the key's size: no length query.
  EXPECT_EQ(llamadas.Solo({"C_SignInit", "C_Sign"}),
            (std::vector<std::string>{"C_SignInit", "C_Sign", "C_SignInit", "C_Sign", "C_SignInit", "C_Sign"}));
}

TEST(Token, FirmarSinLoginFallaEnSignInit) {
  auto def = prueba::CrearTokenPorDefecto();
  auto a = Open({prueba::ModuloSoftHSM()}).apertura;
  ASSERT_TRUE(a.has_value());
  auto f = a->token->GetSigner().Sign(prueba::SHA256De("x"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().mensaje().rfind("SignInit: pkcs11: 0x", 0), 0u) << f.error().mensaje();
}

// ---- Closing -----------------------------------------------------------------------

TEST(Token, CerrarFinalizaUnaVezEnCadaCamino) {
  auto def = prueba::CrearTokenPorDefecto();
  const std::vector<std::string> kCierre = {"C_Logout", "C_CloseSession", "C_Finalize"};
  {
    // Closed by hand after a failed login, then destroyed.
    ConFallas hsm;
    auto a = hsm.Abrir();
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->token->Login("000000").has_value());
    a->token->Close();
    // All four steps even without a login (the logout's error is ignored).
    EXPECT_EQ(hsm.Llamadas().Solo(kCierre), kCierre);
    a->token.reset();
    EXPECT_EQ(hsm.Llamadas().Cuantas("C_Finalize"), 1);
    // Every object search was ended.
    EXPECT_EQ(hsm.Llamadas().Cuantas("C_FindObjectsInit"), hsm.Llamadas().Cuantas("C_FindObjectsFinal"));
  }
  {
    // Never closed by hand: the destructor closes it.
    ConFallas hsm;
    auto a = hsm.Abrir();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
    hsm.entorno.Olvidar();
    a->token.reset();
    EXPECT_EQ(hsm.Llamadas().Nombres(), kCierre);
  }
  {
    // A closed token refuses work instead of calling into an unloaded library;
    // so does a signer kept after its token is gone.
    ConFallas hsm;
    auto a = hsm.Abrir();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
    const Signer guardado = a->token->GetSigner();
    a->token->Close();
    EXPECT_EQ(hsm.Llamadas().Cuantas("C_Finalize"), 1);
    hsm.entorno.Olvidar();
    EXPECT_FALSE(a->token->GetSigner().Sign(prueba::SHA256De("x")).has_value());
    EXPECT_FALSE(a->token->Login(kPINPrueba).has_value());
    a->token.reset();
    auto tarde = guardado.Sign(prueba::SHA256De("x"));
    ASSERT_FALSE(tarde.has_value());
    EXPECT_EQ(tarde.error().mensaje().rfind("SignInit: pkcs11: 0x", 0), 0u) << tarde.error().mensaje();
    EXPECT_TRUE(hsm.Llamadas().Lineas().empty()) << "nothing reached the driver after closing";
  }
}

TEST(Token, ElPINNoApareceEnNingunMensaje) {
  auto def = prueba::CrearTokenPorDefecto();
  // The first four logins answer these codes; the fifth reaches SoftHSM.
  ConFallas hsm{{"SELLOMAR_FALLA", "C_Login:1:0xA0,C_Login:2:0xA4,C_Login:3:0xA2,C_Login:4:0x5"}};
  std::vector<std::string> mensajes;
  auto [a, notas] = Open({prueba::ModuloFallas()});
  ASSERT_TRUE(a.has_value());
  const std::string pinRaro = "98765432";
  for (int i = 0; i < 4; ++i) {
    auto r = a->token->Login(pinRaro);
    ASSERT_FALSE(r.has_value());
    mensajes.push_back(r.error().mensaje());
  }
  auto r = a->token->Login(pinRaro);  // the real token answers: wrong PIN
  ASSERT_FALSE(r.has_value());
  mensajes.push_back(r.error().mensaje());
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  for (auto& n : a->token->TomarNotas()) notas.push_back(n);
  a->token->Close();
  for (const auto& m : mensajes) {
    EXPECT_EQ(m.find(pinRaro), std::string::npos) << m;
    EXPECT_EQ(m.find(kPINPrueba), std::string::npos) << m;
  }
  EXPECT_EQ(Todo(notas).find(pinRaro), std::string::npos);
  EXPECT_EQ(Todo(notas).find(kPINPrueba), std::string::npos);
}

}  // namespace
}  // namespace sellomar::pkcs11
