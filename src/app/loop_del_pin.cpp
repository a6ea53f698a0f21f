// The PIN loop: asks for the PIN and logs in, at most three times, and says
// how it ended.
#include <fmt/format.h>

#include "app/flujos.h"
#include "app/interno/flujo.h"
#include "app/lector.h"
#include "app/senales.h"
#include "comun/log.h"

namespace sellomar::app {

const Error ErrMaximoDeIntentos = Error("máximo de intentos alcanzado");

namespace {

// What one try at the PIN came to.
enum class Intento {
  Logueado,          // the token took the PIN and can sign
  Reintentar,        // a wrong PIN, or another login error: another PIN may do
  Bloqueado,         // the token locked its PIN
  Desconectado,      // the token went away
  Cancelado,         // the user cancelled the reader's wait (or a signal did)
  AceptadoSinClave,  // the PIN was right and nothing can sign
};

Intento intentoDe(const Resultado<>& login) {
  if (login) return Intento::Logueado;
  const Error& e = login.error();
  if (Is(e, pkcs11::ErrTokenDesconectado)) return Intento::Desconectado;
  if (Is(e, pkcs11::ErrTokenBloqueado)) return Intento::Bloqueado;
  if (Is(e, pkcs11::ErrTrasLogin)) return Intento::AceptadoSinClave;
  if (Is(e, ui::ErrCancelado)) return Intento::Cancelado;
  // A wrong PIN, or one of a length the token refuses: the user may type
  // another.
  if (Is(e, pkcs11::ErrPINIncorrecto) || Is(e, pkcs11::ErrLargoDelPIN)) return Intento::Reintentar;
  // Every other refusal of the login (an expired or invalid PIN, a driver
  // error that is not a disconnection) is tried again the same way.
  return Intento::Reintentar;
}

// What the token says of its PIN's tries after a failed login, as its flags
// stand after this try. Only a wrong PIN on a token that has set no counter
// flag (`cuenta`: none so far) is one that "does not tell"; a failure that
// was not a wrong PIN, or a token that does not answer, says nothing either way.
ui::IntentosRestantes intentosRestantes(const Resultado<pkcs11::EstadoPIN>& estado, bool pinIncorrecto,
                                        bool& cuenta) {
  if (!estado) return ui::IntentosRestantes::Normal;
  if (estado->ultimoIntento || estado->pocosIntentos) cuenta = true;
  if (estado->ultimoIntento) return ui::IntentosRestantes::Ultimo;
  if (estado->pocosIntentos) return ui::IntentosRestantes::Pocos;
  if (pinIncorrecto && !cuenta) return ui::IntentosRestantes::Desconocido;
  return ui::IntentosRestantes::Normal;
}

// A disconnection as the user reads it: the sentinel's message alone; the
// driver's code stays reachable (and in the log).

// A locked PIN as the user reads it: the sentinel itself, however the token
// told it.
Desenlace bloqueado() { return {Fin::TokenBloqueado, pkcs11::ErrTokenBloqueado}; }

// The user's cancel, or the run's stop as the dialog told it.
Desenlace cancelado(const Error& e) {
  if (Is(e, ui::ErrInterrumpido)) return {Fin::Senal, finPorSenal()};
  return {Fin::Cancelado, e};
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
  info.retry = false;
  info.documentos = documentos;
  info.servidor = servidor;
  return info;
}

std::expected<void, Desenlace> loopDelPIN(pkcs11::Token& token, ui::PINDialogInfo info,
                                          const ui::Interrupcion& interrumpido,
                                          Secreto* pinParaFirmar, int* intentos) {
  // Read once: a token that does not answer has no keypad and no bounds.
  const pkcs11::EstadoPIN estado = token.EstadoDelPIN().value_or(pkcs11::EstadoPIN{});
  if (estado.bloqueado) {
    log::Escribir("el token informa que su PIN está bloqueado: no se pide el PIN");
    return std::unexpected(bloqueado());
  }
  int propio = 1;
  int& intento = intentos != nullptr ? *intentos : propio;
  // Whether the token has raised a counter flag since the loop began.
  bool cuenta = false;
  for (;;) {
    if (interrumpido && interrumpido()) return std::unexpected(Desenlace{Fin::Senal, finPorSenal()});
    if (intento > kMaxIntentosPIN) {
      return std::unexpected(Desenlace{Fin::MaximoDeIntentos, ErrMaximoDeIntentos});
    }
    Secreto pin;
    Resultado<> login;
    if (estado.teclado) {
      login = loguearEnLector(token, info, interrumpido);
    } else {
      auto tipeado = ui::ShowPINDialog(info, interrumpido);
      // The dialog fails only when the user cancels (or a signal ends it).
      if (!tipeado) return std::unexpected(cancelado(tipeado.error()));
      pin = std::move(*tipeado);
      if (!estado.LargoAdmitido(pin.size())) {
        // Never reaches the token, so it costs no try.
        log::Logf("PIN de largo {} y el token acepta de {} a {}: se pide de nuevo", pin.size(),
                  estado.largoMinimo, estado.largoMaximo);
        pin.Borrar();
        info.largo = lineaDeLargo(estado);
        continue;
      }
      info.largo.clear();
      login = token.Login(pin.ver());
    }
    escribirNotas(token.TomarNotas());
    const Intento resultado = intentoDe(login);
    if (resultado == Intento::Logueado) {
      if (pinParaFirmar != nullptr && token.PINEnCadaFirma()) {
        *pinParaFirmar = std::move(pin);  // the move wipes `pin`
      } else {
        pin.Borrar();
      }
      return {};
    }
    pin.Borrar();
    if (resultado == Intento::Cancelado) return std::unexpected(cancelado(login.error()));

    log::Logf("Login intento {}: {}", intento, login.error().mensaje());
    switch (resultado) {
      case Intento::Desconectado:
        return std::unexpected(Desenlace{Fin::TokenDesconectado, desconectado(login.error())});
      case Intento::Bloqueado:
        return std::unexpected(bloqueado());
      case Intento::AceptadoSinClave:
        // The PIN was right: another one would not help.
        return std::unexpected(Desenlace{Fin::TrasLogin, login.error()});
      case Intento::Reintentar:
      case Intento::Logueado:   // handled above
      case Intento::Cancelado:  // handled above
        break;
    }
    // The token's counters after the failed try; a token that says it is now
    // locked is not asked again.
    const auto ahora = token.EstadoDelPIN();
    if (ahora && ahora->bloqueado) return std::unexpected(bloqueado());
    info.retry = true;
    info.quedan = intentosRestantes(ahora, Is(login.error(), pkcs11::ErrPINIncorrecto), cuenta);
    ++intento;
  }
}

Resultado<> pedirPINYLoguear(pkcs11::Token& token, ui::PINDialogInfo info,
                             const ui::Interrupcion& interrumpido, Secreto* pinParaFirmar) {
  auto r = loopDelPIN(token, std::move(info), interrumpido, pinParaFirmar, nullptr);
  if (r) return {};
  return Fallo(r.error().error);
}

}  // namespace sellomar::app
