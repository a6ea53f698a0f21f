#include "pkcs11/token.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "abrir.h"
#include "apertura.h"
#include "certificado.h"
#include "digest_info.h"
#include "driver.h"
#include "estado_pin.h"
#include "notas.h"
#include "seleccion.h"

namespace sellomar::pkcs11 {

namespace {

// The largest ulMaxPinLen taken seriously.
constexpr unsigned long kLargoMaximoCreible = 256;

// How long a reader may take to notice that a token was pulled out, and how
// often the slot is asked meanwhile.
constexpr auto kPlazoDelLector = std::chrono::milliseconds(1000);
constexpr auto kPasoDelLector = std::chrono::milliseconds(100);

// The driver's PIN argument: the caller's own bytes (C_Login only reads them),
// or no PIN at all when empty.
CK_UTF8CHAR* bytesDelPIN(std::string_view pin) {
  if (pin.empty()) return nullptr;
  return const_cast<CK_UTF8CHAR*>(reinterpret_cast<const CK_UTF8CHAR*>(pin.data()));
}

// A driver error that says the token is gone, reported as such.
Error desconectado(const Error& e) {
  return Error::Wrap(ErrTokenDesconectado.mensaje(), e).Marcado(ErrTokenDesconectado);
}

}  // namespace

bool EstadoPIN::LimitesCreibles() const {
  return largoMinimo >= 1 && largoMinimo <= largoMaximo && largoMaximo <= kLargoMaximoCreible;
}

bool EstadoPIN::LargoAdmitido(size_t bytes) const {
  if (!LimitesCreibles()) return true;
  return bytes >= largoMinimo && bytes <= largoMaximo;
}

struct Token::Impl {
  Impl(std::shared_ptr<Driver> d, CK_SLOT_ID sl, DescripcionDelToken i, Sesion s, Reloj r)
      : driver(std::move(d)), slot(sl), info(std::move(i)), sesion(std::move(s)), reloj(std::move(r)) {}

  std::shared_ptr<Driver> driver;
  CK_SLOT_ID slot;
  DescripcionDelToken info;  // as read when it was opened
  Sesion sesion;
  Reloj reloj;  // what ranuraVacia waits on
  // The certificates read so far (before login for the dialog; a login adds
  // the ones the token shows only then).
  std::vector<certEnToken> certs;
  // Set by a successful login.
  CK_OBJECT_HANDLE privKey = CK_INVALID_HANDLE;
  std::optional<Certificado> cert;
  Bytes certDER;
  bool pinEnCadaFirma = false;  // the key's CKA_ALWAYS_AUTHENTICATE
  size_t largoFirma = kMaxFirma;  // the key's modulus, in bytes
  // The certificate shown in the PIN dialog (its DER), when one was found.
  std::optional<Bytes> mostrado;
  // A login was tried: the PIN's counters may have changed since `info`.
  bool loginIntentado = false;
  bool cerrado = false;
  // What the login and the signatures noticed, until taken.
  mutable std::mutex muNotas;
  mutable Notas notas;
  template <typename... A>
  void anotar(fmt::format_string<A...> f, A&&... args) const {
    const std::lock_guard<std::mutex> l(muNotas);
    pkcs11::anotar(notas, f, std::forward<A>(args)...);
  }

  Resultado<> loguearYCargar(std::string_view pin);
  Resultado<> loadCertAndKey();
  Resultado<Bytes> firmar(const Bytes& digest, const Secreto* pin);
  // C_Login as CKU_CONTEXT_SPECIFIC for the signature just started.
  Resultado<> loginParaFirmar(const Secreto* pin);
  // `e` (a failed call on the open session), or the disconnection when its
  // code says the token is gone, or may mean it and the slot shows no token.
  Error clasificar(const Error& e) const;
  // The slot shows no token within the time a reader takes to notice.
  bool ranuraVacia() const;
  // The ordered release: session, module, library. Once.
  bool liberar() noexcept;
};

Token::Token(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Token::~Token() { Close(); }

bool Token::Impl::ranuraVacia() const {
  const auto hasta = reloj.ahora() + kPlazoDelLector;
  while (true) {
    auto presente = driver->TokenPresente(slot);
    if (presente && !*presente) return true;
    if (reloj.ahora() >= hasta || (reloj.interrumpido && reloj.interrumpido())) return false;
    reloj.dormir(kPasoDelLector);
  }
}

Error Token::Impl::clasificar(const Error& e) const {
  if (Is(e, ErrTokenDesconectado)) return desconectado(e);
  if (Is(e, ErrQuizasDesconectado) && ranuraVacia()) {
    anotar("el driver falló ({}) y el slot ya no muestra el token", e.mensaje());
    return desconectado(e);
  }
  return e;
}

Resultado<> Token::Login(std::string_view pin) {
  return SinExcepciones("login fallido", [&] { return impl_->loguearYCargar(pin); });
}

Resultado<> Token::Impl::loguearYCargar(std::string_view pin) {
  const bool abierta = sesion.abierta();
  loginIntentado = true;
  auto r = sesion.Login(CKU_USER, bytesDelPIN(pin), static_cast<CK_ULONG>(pin.size()));
  if (r) {
    if (auto c = loadCertAndKey(); !c) {
      // Another PIN would meet a logged-in session: leave it as it was.
      (void)sesion.Logout();
      return Fallo(c.error().Marcado(ErrTrasLogin));
    }
    return {};
  }
  const Error e = abierta ? clasificar(r.error()) : r.error();
  if (abierta && Is(e, ErrTokenDesconectado)) return Fallo(e);
  if (Is(e, ErrPINIncorrecto)) return Fallo(Error(ErrPINIncorrecto.mensaje(), e));
  if (Is(e, ErrTokenBloqueado)) return Fallo(Error(ErrTokenBloqueado.mensaje(), e));
  return Fallo(Error::Wrap("login fallido", e));
}

Resultado<> Token::Impl::loadCertAndKey() {
  time_t ahora = time(nullptr);
  Notas vistas;
  certs = leerCertificados(sesion, vistas, certs);
  auto claves = leerClaves(sesion, vistas);
  auto elegido = elegirCertYClave(certs, claves, ahora, vistas);
  {
    const std::lock_guard<std::mutex> l(muNotas);
    notas.insert(notas.end(), vistas.begin(), vistas.end());
  }
  if (!elegido) return Fallo(elegido.error());
  if (mostrado && *mostrado != elegido->cert.der) {
    anotar("el certificado con el que se firma (vence el {}) no es el que mostró el diálogo del PIN",
           FechaLocal(elegido->cert.cert.NotAfter()));
  }
  cert = elegido->cert.cert;
  certDER = std::move(elegido->cert.der);
  privKey = elegido->clave;
  largoFirma = cert->Modulo().empty() ? kMaxFirma : cert->Modulo().size();
  pinEnCadaFirma = elegido->pinEnCadaFirma;
  if (pinEnCadaFirma) anotar("la clave del token pide el PIN en cada firma");
  return {};
}

const Bytes& Token::CertificateDER() const { return impl_->certDER; }

bool Token::PINEnCadaFirma() const { return impl_->pinEnCadaFirma; }

Signer Token::GetSigner() { return Signer(impl_, nullptr); }

Signer Token::GetSigner(const Secreto& pin) { return Signer(impl_, &pin); }

Resultado<EstadoPIN> Token::EstadoDelPIN() const {
  return SinExcepciones("GetTokenInfo", [&]() -> Resultado<EstadoPIN> {
    if (!impl_->loginIntentado && !impl_->cerrado) return estadoDe(impl_->info);
    auto info = impl_->driver->GetTokenInfo(impl_->slot);
    if (!info) return Fallo(info.error());
    return estadoDe(*info);
  });
}

std::string Token::Identidad() const {
  const DescripcionDelToken& i = impl_->info;
  return fmt::format("{}\n{}\n{}", i.label, i.manufacturer, i.serie);
}

bool Token::SeFue() const {
  if (impl_->cerrado) return true;
  auto r = SinExcepciones("TokenPresente", [&]() -> Resultado<bool> { return impl_->ranuraVacia(); });
  return r && *r;
}

EstadoPIN estadoDe(const DescripcionDelToken& info) {
  EstadoPIN e;
  e.pocosIntentos = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
  e.ultimoIntento = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
  e.bloqueado = (info.flags & CKF_USER_PIN_LOCKED) != 0;
  e.teclado = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  e.largoMinimo = info.minPin;
  e.largoMaximo = info.maxPin;
  return e;
}

Resultado<> Token::Impl::loginParaFirmar(const Secreto* pin) {
  const bool teclado = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
  if (!teclado && (pin == nullptr || pin->empty())) {
    return Fallo(Error("la clave del token pide el PIN en cada firma y no hay PIN para darle"));
  }
  // On a keypad reader the PIN is typed there again; a PIN given anyway goes.
  const std::string_view p = pin != nullptr ? pin->ver() : std::string_view();
  auto r = sesion.Login(CKU_CONTEXT_SPECIFIC, bytesDelPIN(p), static_cast<CK_ULONG>(p.size()));
  if (r) return {};
  const Error e = clasificar(r.error());
  if (Is(e, ErrTokenDesconectado)) return Fallo(e);
  return Fallo(Error::Wrap("el token no aceptó el PIN para firmar", e));
}

Resultado<Bytes> Token::Impl::firmar(const Bytes& digest, const Secreto* pin) {
  if (auto r = sesion.SignInit(CKM_RSA_PKCS, privKey); !r) {
    return Fallo(clasificar(Error::Wrap("SignInit", r.error())));
  }
  if (pinEnCadaFirma) {
    if (auto r = loginParaFirmar(pin); !r) return Fallo(r.error());
  }
  Bytes datos(sizeof kPrefijoSHA256 + digest.size());
  const auto resto = std::copy(std::begin(kPrefijoSHA256), std::end(kPrefijoSHA256), datos.begin());
  std::copy(digest.begin(), digest.end(), resto);
  // The buffer is the modulus' size: one call, no length query.
  auto firma = sesion.Sign(datos, largoFirma);
  if (!firma) return Fallo(clasificar(firma.error()));
  return firma;
}

Resultado<Bytes> Signer::Sign(const Bytes& digest) const {
  return SinExcepciones("Sign", [&] { return token_->firmar(digest, pin_); });
}

bool Token::Impl::liberar() noexcept {
  if (cerrado) return false;
  cerrado = true;
  sesion.Cerrar();
  (void)driver->Finalize();
  driver->Descargar();
  return true;
}

Notas Token::TomarNotas() {
  const std::lock_guard<std::mutex> l(impl_->muNotas);
  return std::exchange(impl_->notas, {});
}

void Token::Close() {
  if (impl_) (void)impl_->liberar();
}

Apertura aperturaDe(eleccion e, const Reloj& reloj, Notas& notas) {
  auto impl = std::make_shared<Token::Impl>(e.mod, e.slot, e.info, std::move(e.session), reloj);
  Apertura a;
  a.info.Label = e.info.label;
  a.info.Manufacturer = e.info.manufacturer;
  impl->certs = leerCertificados(impl->sesion, notas);
  if (const certEnToken* c = elegirCertificado(impl->certs, time(nullptr))) {
    impl->mostrado = c->der;
    a.info.Subject = c->cert.CN();
    a.info.SerialNumber = c->cert.SerialNumber();
    a.info.ValidUntil = FechaLocal(c->cert.NotAfter());
  }
  a.token = std::make_unique<Token>(std::move(impl));
  return a;
}

Resultado<Apertura> abrirCon(const std::vector<std::string>& rutas, const Cargador& cargar, const Reloj& reloj,
                             Notas& notas) {
  auto e = elegirDriver(rutas, cargar, notas);
  if (!e) return Fallo(e.error());
  return aperturaDe(std::move(*e), reloj, notas);
}

IntentoDeApertura Open(const std::vector<std::string>& drivers, const Reloj& reloj) {
  IntentoDeApertura i;
  i.apertura = SinExcepciones("no se pudo abrir el token",
                              [&] { return abrirCon(drivers, cargarModulo, reloj, i.notas); });
  return i;
}

}  // namespace sellomar::pkcs11
