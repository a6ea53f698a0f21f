#include "pkcs11/token.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>

#include "comun/log.h"
#include "pkcs11/apertura.h"
#include "pkcs11/certificado.h"
#include "pkcs11/modulo.h"
#include "pkcs11/seleccion.h"

namespace sellomar::pkcs11 {

const Error ErrTokenBloqueado = Error::Centinela("token bloqueado por PIN incorrecto demasiadas veces");

namespace {
std::atomic<int> gCerrados{0};
}  // namespace

int TokensCerrados() { return gCerrados.load(); }

struct Token::Impl {
  Impl(Contexto c, CK_SESSION_HANDLE s) : ctx(std::move(c)), session(s) {}

  Contexto ctx;
  CK_SESSION_HANDLE session;
  // Set by a successful login.
  CK_OBJECT_HANDLE privKey = CK_INVALID_HANDLE;
  std::optional<Certificado> cert;
  Bytes certDER;
  // The certificate shown in the PIN dialog (its DER), when one was found.
  std::optional<Bytes> mostrado;
  bool cerrado = false;

  Resultado<> loadCertAndKey();
};

Token::Token(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Token::~Token() { Close(); }

Resultado<> Token::Login(std::string_view pin) {
  Impl& t = *impl_;
  // The driver takes a non-const buffer: the copy is wiped right after the call.
  std::vector<CK_UTF8CHAR> buf(pin.begin(), pin.end());
  CK_RV rv = t.ctx.Login(t.session, CKU_USER, buf.empty() ? nullptr : buf.data(),
                         static_cast<CK_ULONG>(buf.size()));
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  switch (rv) {
    case CKR_OK:
      return t.loadCertAndKey();
    case CKR_PIN_INCORRECT:
      return Fallo(Error("PIN incorrecto"));
    case CKR_PIN_LOCKED:
      return Fallo(ErrTokenBloqueado);
    default:
      return Fallo(Error::Wrap("login fallido", ErrorPKCS11(rv)));
  }
}

Resultado<> Token::Impl::loadCertAndKey() {
  time_t ahora = time(nullptr);
  auto certs = leerCertificados(ctx, session);
  auto claves = leerClaves(ctx, session);
  auto elegido = elegirCertYClave(certs, claves, ahora);
  if (!elegido) return Fallo(elegido.error());
  if (mostrado && *mostrado != elegido->cert.der) {
    log::Logf("el certificado con el que se firma (vence el {}) no es el que mostró el diálogo del PIN",
              FechaLocal(elegido->cert.cert.NotAfter()));
  }
  cert = elegido->cert.cert;
  certDER = std::move(elegido->cert.der);
  privKey = elegido->clave;
  return {};
}

const Bytes& Token::CertificateDER() const { return impl_->certDER; }

Signer Token::GetSigner() { return Signer(this); }

Resultado<Bytes> Signer::Sign(const Bytes& digest) const {
  Token::Impl& t = *token_->impl_;
  if (auto r = t.ctx.SignInit(t.session, CKM_RSA_PKCS, t.privKey); !r) {
    return Fallo(Error::Wrap("SignInit", r.error()));
  }
  Bytes datos(sizeof kPrefijoSHA256 + digest.size());
  const auto resto = std::copy(std::begin(kPrefijoSHA256), std::end(kPrefijoSHA256), datos.begin());
  std::copy(digest.begin(), digest.end(), resto);
  return t.ctx.Sign(t.session, datos);
}

void Token::Close() {
  if (!impl_ || impl_->cerrado) return;
  Impl& t = *impl_;
  t.cerrado = true;
  (void)t.ctx.Logout(t.session);
  (void)t.ctx.CloseSession(t.session);
  (void)t.ctx.Finalize();
  t.ctx.Destroy();
  ++gCerrados;
}

Resultado<Apertura> abrirCon(const std::vector<std::string>& rutas, const Cargador& cargar) {
  auto e = elegirDriver(rutas, cargar);
  if (!e) return Fallo(e.error());
  auto* cm = dynamic_cast<ctxModulo*>(e->mod.get());
  if (cm == nullptr) {
    // Only a simulated driver can get here; it is released like any other.
    (void)e->mod->Finalize();
    e->mod->Destroy();
    return Fallo(Error("el driver elegido no tiene contexto PKCS#11"));
  }
  auto impl = std::make_unique<Token::Impl>(std::move(cm->ctx()), e->session);
  e->mod.reset();

  Apertura a;
  a.info.Label = e->info.label;
  a.info.Manufacturer = e->info.manufacturer;
  auto certs = leerCertificados(impl->ctx, impl->session);
  if (const certEnToken* c = elegirCertificado(certs, time(nullptr))) {
    impl->mostrado = c->der;
    a.info.Subject = c->cert.CN();
    a.info.SerialNumber = c->cert.SerialNumber();
    a.info.ValidUntil = FechaLocal(c->cert.NotAfter());
  }
  a.token = std::make_unique<Token>(std::move(impl));
  return a;
}

Resultado<Apertura> Open(const std::string& ruta) {
  if (ruta.empty()) return abrirCon(driversConocidos(), cargarModulo);
  return abrirCon({ruta}, cargarModulo);
}

}  // namespace sellomar::pkcs11
