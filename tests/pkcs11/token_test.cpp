// The token component against real SoftHSM tokens: opening through the driver
// list, describing the token, logging in, choosing, signing (every signature
// checked with OpenSSL against the certificate) and closing. Faults SoftHSM
// will not produce on demand (a locked PIN, a refused PIN length) come from a
// copy of its function list with one entry swapped.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apoyo/token_prueba.h"
#include "comun/log.h"
#include "pkcs11/apertura.h"
#include "pkcs11/certificado.h"
#include "pkcs11/modulo.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {
namespace {

using prueba::ClavePrueba;
using prueba::DatosCert;
using prueba::kPINPrueba;
using prueba::TokenPrueba;

constexpr time_t kDia = 24 * 3600;

// Collects the log lines of the test's lifetime.
class Bitacora {
 public:
  Bitacora() {
    log::UsarSumidero([this](std::string_view l) { lineas.emplace_back(l); });
  }
  ~Bitacora() { log::UsarSumidero({}); }
  std::string Todo() const {
    std::string s;
    for (const auto& l : lineas) s += l + "\n";
    return s;
  }
  std::vector<std::string> lineas;
};

// ---- SoftHSM behind a function list with one entry swapped ----------------------

CK_FUNCTION_LIST* gReal = nullptr;
CK_RV gRespuestaLogin = CKR_OK;
int gFinalizados = 0;
int gSignInits = 0;
int gSigns = 0;
std::vector<Bytes> gFirmado;  // the data each C_Sign call with a buffer received
std::vector<std::string> gCierre;  // C_Logout, C_CloseSession and C_Finalize, in order

bool gPinNulo = false;
CK_ULONG gLargoPin = 0;
CK_USER_TYPE gUsuario = 99;

CK_RV LoginAlterado(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR_PTR pin, CK_ULONG n) {
  gPinNulo = pin == nullptr;
  gLargoPin = n;
  gUsuario = u;
  if (gRespuestaLogin != CKR_OK) return gRespuestaLogin;
  return gReal->C_Login(s, u, pin, n);
}
CK_RV FinalizeContado(CK_VOID_PTR p) {
  ++gFinalizados;
  gCierre.push_back("C_Finalize");
  return gReal->C_Finalize(p);
}
CK_RV LogoutAnotado(CK_SESSION_HANDLE s) {
  gCierre.push_back("C_Logout");
  return gReal->C_Logout(s);
}
CK_RV CloseSessionAnotado(CK_SESSION_HANDLE s) {
  gCierre.push_back("C_CloseSession");
  return gReal->C_CloseSession(s);
}
CK_RV SignInitContado(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  ++gSignInits;
  return gReal->C_SignInit(s, m, k);
}
CK_RV SignContado(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR f, CK_ULONG_PTR fn) {
  if (f != nullptr) {
    ++gSigns;
    gFirmado.emplace_back(d, d + n);
  }
  return gReal->C_Sign(s, d, n, f, fn);
}

// A loader that loads SoftHSM and hands out a copy of its function list with
// C_Login, C_Finalize, C_SignInit and C_Sign observed.
class SoftHSMAlterado {
 public:
  SoftHSMAlterado() {
    gRespuestaLogin = CKR_OK;
    gFinalizados = gSignInits = gSigns = 0;
    gFirmado.clear();
    gCierre.clear();
  }
  Cargador cargador() {
    return [this](const std::string& ruta) -> std::unique_ptr<modulo> {
      void* lib = dlopen(ruta.c_str(), RTLD_LAZY | RTLD_LOCAL);
      if (lib == nullptr) return nullptr;
      auto obtener = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
      if (obtener == nullptr || obtener(&gReal) != CKR_OK) {
        dlclose(lib);
        return nullptr;
      }
      copia_ = *gReal;
      copia_.C_Login = LoginAlterado;
      copia_.C_Finalize = FinalizeContado;
      copia_.C_SignInit = SignInitContado;
      copia_.C_Sign = SignContado;
      copia_.C_Logout = LogoutAnotado;
      copia_.C_CloseSession = CloseSessionAnotado;
      return std::make_unique<ctxModulo>(Contexto(lib, &copia_));
    };
  }
  Resultado<Apertura> Abrir() { return abrirCon({prueba::ModuloSoftHSM()}, cargador()); }

 private:
  CK_FUNCTION_LIST copia_{};
};

Bytes Concatenar(const uint8_t* a, size_t n, const Bytes& b) {
  Bytes r(a, a + n);
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// ---- Open through the driver list ------------------------------------------------

TEST(Token, LaListaDeDriversEncuentraSoftHSMYLaFirmaVerifica) {
  auto def = prueba::CrearTokenPorDefecto();
  Bitacora bit;
  const int cerradosAntes = TokensCerrados();
  {
    // The test build's list: a path that does not exist, then SoftHSM.
    auto a = Open("");
    ASSERT_TRUE(a.has_value()) << a.error().mensaje();
    EXPECT_EQ(a->info.Label, "Token de prueba");
    EXPECT_EQ(a->info.Manufacturer, "SoftHSM project");
    EXPECT_EQ(a->info.Subject, "María Pérez");
    EXPECT_EQ(a->info.SerialNumber, "CUIL 20123456789");
    auto cert = Certificado::DesdeDER(def.certDER);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(a->info.ValidUntil, FechaLocal(cert->NotAfter()));
    EXPECT_EQ(bit.lineas, std::vector<std::string>{"driver elegido: " + prueba::ModuloSoftHSM()});

    Token& t = *a->token;
    EXPECT_TRUE(t.CertificateDER().empty()) << "no certificate before login";
    auto mal = t.Login("654321");
    ASSERT_FALSE(mal.has_value());
    EXPECT_EQ(mal.error().mensaje(), "PIN incorrecto");
    EXPECT_FALSE(Is(mal.error(), ErrTokenBloqueado));

    ASSERT_TRUE(t.Login(kPINPrueba).has_value());
    EXPECT_EQ(t.CertificateDER(), def.certDER);

    const Bytes digest = prueba::SHA256De("documento de prueba");
    auto firma = t.GetSigner().Sign(digest);
    ASSERT_TRUE(firma.has_value()) << firma.error().mensaje();
    EXPECT_EQ(firma->size(), 256u);
    EXPECT_TRUE(prueba::VerificaFirma(t.CertificateDER(), digest, *firma));
    // The check is real: another digest does not verify.
    EXPECT_FALSE(prueba::VerificaFirma(t.CertificateDER(), prueba::SHA256De("otro"), *firma));

    t.Close();
    EXPECT_EQ(TokensCerrados(), cerradosAntes + 1);
    t.Close();  // idempotent
    EXPECT_EQ(TokensCerrados(), cerradosAntes + 1);
  }
  // The destructor of a closed token closes nothing more.
  EXPECT_EQ(TokensCerrados(), cerradosAntes + 1);
  // Only the choice was logged: nothing of the PIN.
  EXPECT_EQ(bit.Todo().find(kPINPrueba), std::string::npos);
  EXPECT_EQ(bit.Todo().find("654321"), std::string::npos);
}

TEST(Token, UnaRutaDadaEsLaUnicaQueSePrueba) {
  auto def = prueba::CrearTokenPorDefecto();
  Bitacora bit;
  auto no = Open("/nonexistent/libotro.so");
  ASSERT_FALSE(no.has_value());
  EXPECT_TRUE(no.error() == ErrSinDriver);
  EXPECT_TRUE(bit.lineas.empty());

  auto si = Open(prueba::ModuloSoftHSM());
  ASSERT_TRUE(si.has_value()) << si.error().mensaje();
  EXPECT_EQ(si->info.Label, "Token de prueba");
}

TEST(Token, SinTokenInicializadoElDriverNoLoPuedeAbrir) {
  // SoftHSM always offers an uninitialized token in a free slot.
  TokenPrueba vacio("x", /*inicializar=*/false);
  Bitacora bit;
  auto a = Open("");
  ASSERT_FALSE(a.has_value());
  EXPECT_FALSE(Is(a.error(), ErrNoHayTokens));
  const std::string causa = "OpenSession: pkcs11: 0xE1: CKR_TOKEN_NOT_RECOGNIZED";
  EXPECT_EQ(a.error().mensaje(), causa + " (driver libsofthsm2.so)");
  EXPECT_EQ(bit.lineas, std::vector<std::string>{"driver " + prueba::ModuloSoftHSM() +
                                                 ": ve un token pero no lo puede abrir: " + causa});
}

// ---- Login ---------------------------------------------------------------------

TEST(Token, PINBloqueadoEsErrTokenBloqueado) {
  auto def = prueba::CrearTokenPorDefecto();
  SoftHSMAlterado hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  gRespuestaLogin = CKR_PIN_LOCKED;
  auto r = a->token->Login(kPINPrueba);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrTokenBloqueado);
  EXPECT_EQ(r.error().mensaje(), "token bloqueado por PIN incorrecto demasiadas veces");
}

TEST(Token, OtrosCodigosDeLoginSeEnvuelven) {
  auto def = prueba::CrearTokenPorDefecto();
  SoftHSMAlterado hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  struct Caso {
    CK_RV rv;
    std::string mensaje;
  };
  for (const Caso& c : {Caso{CKR_PIN_LEN_RANGE, "login fallido: pkcs11: 0xA2: CKR_PIN_LEN_RANGE"},
                        Caso{CKR_DEVICE_REMOVED, "login fallido: pkcs11: 0x32: CKR_DEVICE_REMOVED"},
                        Caso{0x80000123UL, "login fallido: pkcs11: 0x80000123: "}}) {
    gRespuestaLogin = c.rv;
    auto r = a->token->Login(kPINPrueba);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), c.mensaje);
    EXPECT_FALSE(Is(r.error(), ErrTokenBloqueado));
  }
  // The token stays usable after failed logins.
  gRespuestaLogin = CKR_OK;
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  EXPECT_EQ(a->token->CertificateDER(), def.certDER);
}

TEST(Token, UnPINVacioLlegaComoNuloYFalla) {
  auto def = prueba::CrearTokenPorDefecto();
  SoftHSMAlterado hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  auto r = a->token->Login("");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(gPinNulo);
  EXPECT_EQ(gLargoPin, 0u);
  EXPECT_EQ(gUsuario, CKU_USER);
  // SoftHSM refuses a null PIN as bad arguments or as a wrong PIN.
  EXPECT_FALSE(Is(r.error(), ErrTokenBloqueado));
  EXPECT_TRUE(a->token->CertificateDER().empty());
}

TEST(Token, CargaFallidaDejaLaSesionLogueada) {
  // A token whose only certificate is EC: the login succeeds, the choice fails.
  TokenPrueba tok;
  ClavePrueba ec = ClavePrueba::EC();
  tok.ImportarClave(ec, "01");
  tok.ImportarCertificado(prueba::HacerCertificado(ec), "01");
  auto a = Open(prueba::ModuloSoftHSM());
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  EXPECT_EQ(a->info.Subject, "");
  EXPECT_EQ(a->info.SerialNumber, "");
  EXPECT_EQ(a->info.ValidUntil, "");
  auto r = a->token->Login(kPINPrueba);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrSinCertificado);
  auto otra = a->token->Login(kPINPrueba);
  ASSERT_FALSE(otra.has_value());
  EXPECT_EQ(otra.error().mensaje(), "login fallido: pkcs11: 0x100: CKR_USER_ALREADY_LOGGED_IN");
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
  auto a = Open(prueba::ModuloSoftHSM());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  const Bytes d = prueba::SHA256De("x");
  auto f = a->token->GetSigner().Sign(d);
  ASSERT_TRUE(f.has_value()) << f.error().mensaje();
  EXPECT_TRUE(prueba::VerificaFirma(cert, d, *f)) << "signed with the key of the same id";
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

  Bitacora bit;
  auto a = Open(prueba::ModuloSoftHSM());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->info.Subject, "Otra Persona");
  bit.lineas.clear();
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  EXPECT_EQ(a->token->CertificateDER(), certConClave);
  auto c = Certificado::DesdeDER(certConClave);
  EXPECT_EQ(bit.lineas, std::vector<std::string>{"el certificado con el que se firma (vence el " +
                                                 FechaLocal(c->NotAfter()) +
                                                 ") no es el que mostró el diálogo del PIN"});
  const Bytes d = prueba::SHA256De("y");
  auto f = a->token->GetSigner().Sign(d);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(prueba::VerificaFirma(certConClave, d, *f));
}

TEST(Token, SinCertificadoAntesDelLoginNoHayComparacion) {
  // No certificate object at all: nothing shown, and the login reports it.
  TokenPrueba tok;
  tok.ImportarClave(ClavePrueba::RSA(2048), "01");
  Bitacora bit;
  auto a = Open(prueba::ModuloSoftHSM());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->info.Subject, "");
  auto r = a->token->Login(kPINPrueba);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ErrSinCertificado);
  EXPECT_EQ(bit.lineas, std::vector<std::string>{"driver elegido: " + prueba::ModuloSoftHSM()});
}

// ---- Signing ---------------------------------------------------------------------

TEST(Token, CadaDigestTieneSuSignInitYLlegaConElPrefijo) {
  auto def = prueba::CrearTokenPorDefecto();
  SoftHSMAlterado hsm;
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
  EXPECT_EQ(gSignInits, 3);
  EXPECT_EQ(gSigns, 3);
  ASSERT_EQ(gFirmado.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gFirmado[i].size(), 51u);
    EXPECT_EQ(gFirmado[i], Concatenar(kPrefijoSHA256, sizeof kPrefijoSHA256, digests[i]));
  }
}

TEST(Token, FirmarSinLoginFallaEnSignInit) {
  auto def = prueba::CrearTokenPorDefecto();
  auto a = Open(prueba::ModuloSoftHSM());
  ASSERT_TRUE(a.has_value());
  auto f = a->token->GetSigner().Sign(prueba::SHA256De("x"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().mensaje().rfind("SignInit: pkcs11: 0x", 0), 0u) << f.error().mensaje();
}

// ---- Closing -----------------------------------------------------------------------

TEST(Token, CerrarFinalizaUnaVezEnCadaCamino) {
  auto def = prueba::CrearTokenPorDefecto();
  {
    // Closed by hand after a failed login, then destroyed.
    SoftHSMAlterado hsm;
    const int antes = TokensCerrados();
    auto a = hsm.Abrir();
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->token->Login("000000").has_value());
    a->token->Close();
    // All four steps even without a login (the logout's error is ignored).
    EXPECT_EQ(gCierre, (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    EXPECT_EQ(gFinalizados, 1);
    a->token.reset();
    EXPECT_EQ(gFinalizados, 1);
    EXPECT_EQ(TokensCerrados(), antes + 1);
  }
  {
    // Never closed by hand: the destructor closes it.
    SoftHSMAlterado hsm;
    const int antes = TokensCerrados();
    auto a = hsm.Abrir();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
    a->token.reset();
    EXPECT_EQ(gCierre, (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    EXPECT_EQ(gFinalizados, 1);
    EXPECT_EQ(TokensCerrados(), antes + 1);
  }
  {
    // A closed token refuses work instead of calling into an unloaded library.
    SoftHSMAlterado hsm;
    auto a = hsm.Abrir();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
    a->token->Close();
    EXPECT_FALSE(a->token->GetSigner().Sign(prueba::SHA256De("x")).has_value());
    EXPECT_FALSE(a->token->Login(kPINPrueba).has_value());
    EXPECT_EQ(gFinalizados, 1);
  }
}

TEST(Token, ElPINNoApareceEnNingunMensaje) {
  auto def = prueba::CrearTokenPorDefecto();
  SoftHSMAlterado hsm;
  Bitacora bit;
  std::vector<std::string> mensajes;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  const std::string pinRaro = "98765432";
  for (CK_RV rv : {CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_PIN_LEN_RANGE, CKR_GENERAL_ERROR}) {
    gRespuestaLogin = rv;
    auto r = a->token->Login(pinRaro);
    ASSERT_FALSE(r.has_value());
    mensajes.push_back(r.error().mensaje());
  }
  gRespuestaLogin = CKR_OK;
  auto r = a->token->Login(pinRaro);  // the real token answers: wrong PIN
  ASSERT_FALSE(r.has_value());
  mensajes.push_back(r.error().mensaje());
  ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
  a->token->Close();
  for (const auto& m : mensajes) {
    EXPECT_EQ(m.find(pinRaro), std::string::npos) << m;
    EXPECT_EQ(m.find(kPINPrueba), std::string::npos) << m;
  }
  EXPECT_EQ(bit.Todo().find(pinRaro), std::string::npos);
  EXPECT_EQ(bit.Todo().find(kPINPrueba), std::string::npos);
}

}  // namespace
}  // namespace sellomar::pkcs11
