#include "pkcs11/token.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <vector>

#include "comun/log.h"
#include "comun/secreto.h"
#include "pkcs11/apertura.h"
#include "pkcs11/certificado.h"
#include "pkcs11/driver.h"
#include "pkcs11/seleccion.h"

namespace sellomar::pkcs11 {

namespace {
std::atomic<int> gCerrados{0};
}  // namespace

int TokensCerrados() { return gCerrados.load(); }

struct Token::Impl {
  Impl(std::shared_ptr<Driver> d, CK_SLOT_ID sl, Sesion s)
      : driver(std::move(d)), slot(sl), sesion(std::move(s)) {}

  std::shared_ptr<Driver> driver;
  CK_SLOT_ID slot;
  Sesion sesion;
  // Set by a successful login.
  CK_OBJECT_HANDLE privKey = CK_INVALID_HANDLE;
  std::optional<Certificado> cert;
  Bytes certDER;
  // The certificate shown in the PIN dialog (its DER), when one was found.
  std::optional<Bytes> mostrado;
  bool cerrado = false;

  Resultado<> loadCertAndKey();
  Resultado<Bytes> firmar(const Bytes& digest);
  // The ordered release: session, module, library. Once.
  bool cerrar() noexcept;
};

Token::Token(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Token::~Token() { Close(); }

Resultado<> Token::Login(std::string_view pin) {
  Impl& t = *impl_;
  // The driver takes a non-const buffer: the copy is wiped right after the call.
  std::vector<CK_UTF8CHAR> buf(pin.begin(), pin.end());
  CK_RV rv = t.sesion.Login(CKU_USER, buf.empty() ? nullptr : buf.data(), static_cast<CK_ULONG>(buf.size()));
  BorrarMemoria(buf.data(), buf.size());
  switch (rv) {
    case CKR_OK:
      if (auto r = t.loadCertAndKey(); !r) {
        // Another PIN would meet a logged-in session: leave it as it was.
        (void)t.sesion.Logout();
        return Fallo(r.error().Marcado(ErrTrasLogin));
      }
      return {};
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
  auto certs = leerCertificados(sesion);
  auto claves = leerClaves(sesion);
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

Signer Token::GetSigner() { return Signer(impl_); }

Resultado<EstadoPIN> Token::EstadoDelPIN() const {
  auto info = impl_->driver->GetTokenInfo(impl_->slot);
  if (!info) return Fallo(info.error());
  EstadoPIN e;
  e.pocosIntentos = (info->flags & CKF_USER_PIN_COUNT_LOW) != 0;
  e.ultimoIntento = (info->flags & CKF_USER_PIN_FINAL_TRY) != 0;
  e.bloqueado = (info->flags & CKF_USER_PIN_LOCKED) != 0;
  e.teclado = (info->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  e.largoMinimo = info->minPin;
  e.largoMaximo = info->maxPin;
  return e;
}

Resultado<Bytes> Token::Impl::firmar(const Bytes& digest) {
  if (auto r = sesion.SignInit(CKM_RSA_PKCS, privKey); !r) return Fallo(Error::Wrap("SignInit", r.error()));
  Bytes datos(sizeof kPrefijoSHA256 + digest.size());
  const auto resto = std::copy(std::begin(kPrefijoSHA256), std::end(kPrefijoSHA256), datos.begin());
  std::copy(digest.begin(), digest.end(), resto);
  return sesion.Sign(datos);
}

Resultado<Bytes> Signer::Sign(const Bytes& digest) const { return token_->firmar(digest); }

bool Token::Impl::cerrar() noexcept {
  if (cerrado) return false;
  cerrado = true;
  sesion.Cerrar();
  (void)driver->Finalize();
  driver->Descargar();
  return true;
}

void Token::Close() {
  if (impl_ && impl_->cerrar()) ++gCerrados;
}

Resultado<Apertura> abrirCon(const std::vector<std::string>& rutas, const Cargador& cargar) {
  auto e = elegirDriver(rutas, cargar);
  if (!e) return Fallo(e.error());
  auto impl = std::make_shared<Token::Impl>(e->mod, e->slot, std::move(e->session));

  Apertura a;
  a.info.Label = e->info.label;
  a.info.Manufacturer = e->info.manufacturer;
  auto certs = leerCertificados(impl->sesion);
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
