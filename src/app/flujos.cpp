// What both signing flows share: the PIN loop, digest signing and the steps
// from opening the token to posting the signatures.
#include "app/flujos.h"

#include <fmt/format.h>

#include <optional>

#include "app/lector.h"
#include "app/senales.h"
#include "comun/base64.h"
#include "comun/log.h"

namespace sellomar::app {

const Error ErrMaximoDeIntentos = Error("máximo de intentos alcanzado");
const Error ErrSenal = Error("señal recibida");

namespace {

// The end of the flow when a signal asked to stop: the cancel's own.
Error finPorSenal() { return ui::ErrCancelado.Marcado(ErrSenal); }

// The reason logged with the cancellation for each way the PIN loop ends.
std::string razonDelPIN(const Error& fin) {
  if (Is(fin, ErrSenal)) return "señal recibida";
  if (Is(fin, ui::ErrCancelado)) return "cancelado en el PIN";
  if (Is(fin, ErrMaximoDeIntentos)) return "máximo de intentos";
  if (Is(fin, pkcs11::ErrTokenBloqueado)) return "token bloqueado";
  if (Is(fin, pkcs11::ErrTokenDesconectado)) return "token desconectado";
  // The token took the PIN and then had nothing to sign with: the real cause.
  return fin.mensaje();
}

// What the token says of its PIN's tries after a failed login; a token that
// does not answer warns of nothing.
ui::IntentosRestantes intentosRestantes(const pkcs11::Token& token) {
  auto estado = token.EstadoDelPIN();
  if (!estado) return ui::IntentosRestantes::Normal;
  if (estado->ultimoIntento) return ui::IntentosRestantes::Ultimo;
  if (estado->pocosIntentos) return ui::IntentosRestantes::Pocos;
  return ui::IntentosRestantes::Normal;
}

// A disconnection as the user reads it: the sentinel's message alone; the
// driver's code stays reachable (and in the log).
Error desconectado(const Error& causa) {
  return Error(pkcs11::ErrTokenDesconectado.mensaje(), causa);
}

}  // namespace

ui::PINDialogInfo dialogoDeToken(const pkcs11::TokenInfo& token, long documentos,
                                 const std::string& servidor) {
  ui::PINDialogInfo info;
  info.Label = token.Label;
  info.Manufacturer = token.Manufacturer;
  info.Subject = token.Subject;
  info.SerialNumber = token.SerialNumber;
  info.ValidUntil = token.ValidUntil;
  info.Retry = false;
  info.Documentos = documentos;
  info.Servidor = servidor;
  return info;
}

Resultado<> pedirPINYLoguear(pkcs11::Token& token, ui::PINDialogInfo info, Secreto* pinParaFirmar) {
  // Read once: a token that does not answer has no keypad and no bounds.
  const pkcs11::EstadoPIN estado = token.EstadoDelPIN().value_or(pkcs11::EstadoPIN{});
  for (int intento = 1;;) {
    if (SenalRecibida() != 0) return Fallo(finPorSenal());
    if (intento > kMaxIntentosPIN) return Fallo(ErrMaximoDeIntentos);
    Secreto pin;
    Resultado<> login;
    if (estado.teclado) {
      login = loguearEnLector(token, info);
      if (!login && Is(login.error(), ui::ErrCancelado)) {
        if (SenalRecibida() != 0) return Fallo(finPorSenal());
        return Fallo(login.error());
      }
    } else {
      auto tipeado = ui::ShowPINDialog(info, [] { return SenalRecibida() != 0; });
      if (!tipeado) {
        // The dialog fails only when the user cancels (or a signal ends it).
        if (SenalRecibida() != 0) return Fallo(finPorSenal());
        return Fallo(tipeado.error());
      }
      pin = std::move(*tipeado);
      if (!estado.LargoAdmitido(pin.size())) {
        // Never reaches the token, so it costs no try.
        log::Logf("PIN de largo {} y el token acepta de {} a {}: se pide de nuevo", pin.size(),
                  estado.largoMinimo, estado.largoMaximo);
        pin.Borrar();
        info.Largo = lineaDeLargo(estado);
        continue;
      }
      info.Largo.clear();
      login = token.Login(pin.ver());
    }
    if (login) {
      if (pinParaFirmar != nullptr && token.PINEnCadaFirma()) {
        *pinParaFirmar = std::move(pin);  // the move wipes `pin`
      } else {
        pin.Borrar();
      }
      return {};
    }
    pin.Borrar();

    log::Logf("Login intento {}: {}", intento, login.error().mensaje());
    if (Is(login.error(), pkcs11::ErrTokenDesconectado)) return Fallo(desconectado(login.error()));
    if (Is(login.error(), pkcs11::ErrTokenBloqueado)) {
      return Fallo(Error("token bloqueado — demasiados PINs incorrectos").Marcado(pkcs11::ErrTokenBloqueado));
    }
    // The PIN was right: another one would not help.
    if (Is(login.error(), pkcs11::ErrTrasLogin)) return Fallo(login.error());
    info.Retry = true;
    info.Quedan = intentosRestantes(token);
    ++intento;
  }
}

Resultado<std::vector<storage::FirmaItem>> firmarDigests(
    pkcs11::Token& token, const std::vector<storage::DigestItem>& digests,
    const std::function<void(long)>& progreso, const Secreto* pin) {
  const pkcs11::Signer signer = pin != nullptr ? token.GetSigner(*pin) : token.GetSigner();
  std::vector<storage::FirmaItem> firmas;
  firmas.reserve(digests.size());
  long k = 0;
  for (const auto& item : digests) {
    ++k;
    if (progreso) progreso(k);
    auto digest = item.Digest();
    if (!digest) return Fallo(digest.error());
    auto firma = signer.Sign(*digest);
    if (firma) {
      // Nothing leaves that the certificate sent with it would not verify.
      if (auto v = pkcs11::VerificarFirma(token.CertificateDER(), *digest, *firma); !v) firma = Fallo(v.error());
    }
    if (!firma && Is(firma.error(), pkcs11::ErrTokenDesconectado)) {
      log::Logf("el token no pudo firmar el documento {}: {}", item.ID, firma.error().mensaje());
      return Fallo(desconectado(firma.error()));
    }
    if (!firma) {
      return Fallo(Error(fmt::format("el token no pudo firmar el documento {}: {}",
                                               item.ID, firma.error().mensaje()),
                                   firma.error()));
    }
    firmas.push_back({item.ID, base64::Codificar(*firma, base64::Alfabeto::Estandar, true)});
  }
  log::Logf("{} documento(s) firmado(s) por el token", firmas.size());
  return firmas;
}

Flujo::Flujo(const Corrida& corrida, const uri::Params& p, Cancelar cancelar)
    : cliente_(corrida.cliente), drivers_(corrida.drivers), p_(p), cancelar_(std::move(cancelar)) {}

Flujo::~Flujo() {
  if (apertura_) apertura_->token->Close();
}

Flujo::Armar Flujo::Prefijo(std::string prefijo) {
  return [prefijo = std::move(prefijo)](const Error& e) { return Error::Wrap(prefijo, e); };
}

Error Flujo::cancelar(const std::string& razon, Error fin) {
  pin_.Borrar();
  cancelar_(razon, fin);
  return fin;
}

std::optional<Error> Flujo::porSenal(int senal) {
  if (senal == 0) return std::nullopt;
  log::Logf("señal recibida: {} — cancelando", NombreDeSenal(senal));
  return cancelar(razonDelPIN(finPorSenal()), finPorSenal());
}

int Flujo::senalRecibida() { return SenalRecibida(); }

Resultado<> Flujo::AbrirToken() {
  auto apertura = pkcs11::Open(drivers_);
  if (!apertura) return Fallo(Error::Wrap("token no encontrado", apertura.error()));
  apertura_ = std::move(*apertura);
  log::Logf("Token detectado: {} ({})", apertura_->info.Label, apertura_->info.Manufacturer);
  return {};
}

Resultado<> Flujo::Loguear(long documentos) {
  if (auto fin = porSenal(SenalRecibida())) return Fallo(*fin);
  auto login = pedirPINYLoguear(
      *apertura_->token, dialogoDeToken(apertura_->info, documentos, p_.ServidorHost()), &pin_);
  if (login) return {};
  if (auto fin = porSenal(SenalRecibida())) return Fallo(*fin);
  return Fallo(cancelar(razonDelPIN(login.error()), login.error()));
}

Resultado<> Flujo::EnviarCertificado() {
  return Paso(
      "no se pudo enviar el certificado",
      [this] {
        return storage::PostCert(cliente_, p_.StServlet, p_.SessionID, apertura_->token->CertificateDER());
      },
      Prefijo("no se pudo enviar el certificado"));
}

Resultado<std::vector<storage::DigestItem>> Flujo::EsperarDigests(const std::string& id) {
  return Paso(
      "el servidor no preparó los documentos",
      [this, &id] { return storage::EsperarDigests(cliente_, p_.RtServlet, id); }, Igual);
}

Resultado<std::vector<storage::FirmaItem>> Flujo::Firmar(
    const std::vector<storage::DigestItem>& digests, const std::function<void(long)>& progreso,
    const Armar& armar) {
  return Paso(
      "falló la firma",
      [&] {
        // A key that asks for the PIN at each signature keeps an empty PIN only
        // on a reader with its own keypad: its instruction stays on the screen
        // until the last signature.
        std::optional<ui::AvisoDeLectora> lectora;
        if (pin_.empty() && apertura_->token->PINEnCadaFirma()) {
          lectora.emplace(static_cast<long>(digests.size()));
        }
        auto firmas =
            firmarDigests(*apertura_->token, digests, progreso, pin_.empty() ? nullptr : &pin_);
        pin_.Borrar();  // the last signature is made (or will not be)
        return firmas;
      },
      armar);
}

Resultado<> Flujo::EnviarFirmas(const std::vector<storage::FirmaItem>& firmas,
                                const std::optional<std::string>& razon, const std::string& prefijo) {
  // A signal that came before this point still cancels; later ones change nothing.
  if (auto fin = porSenal(IgnorarSenales())) return Fallo(*fin);
  auto r = storage::PostFirmas(cliente_, p_.StServlet, p_.SessionID, firmas);
  if (r) return {};
  Error fin = Error::Wrap(prefijo, r.error());
  if (razon) return Fallo(cancelar(*razon, fin));
  return Fallo(fin);
}

}  // namespace sellomar::app
