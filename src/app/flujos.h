// The signing flows and their pieces.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/corrida.h"
#include "comun/error.h"
#include "comun/secreto.h"
#include "pkcs11/token.h"
#include "storage/servlet.h"
#include "ui/ui.h"
#include "uri/parse.h"

namespace sellomar::app {

inline constexpr int kMaxIntentosPIN = 3;

// How a flow ends when it stops before its signatures went out. Each is
// recognised by identity (Is) through any wrapping:
//   ui::ErrCancelado            the user cancelled the PIN dialog
//   ErrSenal                    a signal asked to stop (also ui::ErrCancelado)
//   ErrMaximoDeIntentos         the third login failed
//   pkcs11::ErrTokenBloqueado   the token locked its PIN
//   pkcs11::ErrTrasLogin        the token took the PIN, then nothing could sign
//   pkcs11::ErrTokenDesconectado the token was pulled out (login or signing)
// Any other error is a failed step.
extern const Error ErrMaximoDeIntentos;  // "máximo de intentos alcanzado"
extern const Error ErrSenal;             // a mark; the message is the cancel's

// Runs `f` when the scope ends, on every way out.
template <class F>
class AlSalir {
 public:
  explicit AlSalir(F f) : f_(std::move(f)) {}
  AlSalir(const AlSalir&) = delete;
  AlSalir& operator=(const AlSalir&) = delete;
  ~AlSalir() { f_(); }

 private:
  F f_;
};

ui::PINDialogInfo dialogoDeToken(const pkcs11::TokenInfo& token, long documentos,
                                 const std::string& servidor);

// Asks for the PIN and logs in, at most three times. Tells the server
// nothing: on failure its error is one of the ends above (the PIN loop's
// ones), the login's own error marked pkcs11::ErrTrasLogin, or the token's
// disconnection (pkcs11::ErrTokenDesconectado, with its message alone). On a
// reader with its own keypad the PIN is typed there (loguearEnLector). A PIN
// of a length the token refuses is asked again with a line that gives the
// lengths; it costs no attempt and never reaches the token. When the key asks
// for the PIN at every signature and `pinParaFirmar` is given, the PIN moves
// there (no copy) for the signer; otherwise it is wiped right after the login.
Resultado<> pedirPINYLoguear(pkcs11::Token& token, ui::PINDialogInfo info,
                             Secreto* pinParaFirmar = nullptr);

// Signs every digest on the token, in order, and checks each signature
// against the certificate that goes with it; all or nothing. `pin` is given
// to a key that asks for it at every signature. A token that went away ends
// it with the disconnection's message alone.
Resultado<std::vector<storage::FirmaItem>> firmarDigests(
    pkcs11::Token& token, const std::vector<storage::DigestItem>& digests,
    const std::function<void(long)>& progreso, const Secreto* pin = nullptr);

// The steps both flows share, once the link was read. The token is open
// from AbrirToken until the value is destroyed. Every step after the token
// was found checks first for a signal; a failing step runs the flow's one
// cancel action with its reason and the error it returns, then returns it.
class Flujo {
 public:
  // The flow's cancel action: the reason for the log and the error that ends
  // the flow (a batch picks its control word from it).
  using Cancelar = std::function<void(const std::string& razon, const Error& fin)>;
  // Builds the error a step returns from the step's own.
  using Armar = std::function<Error(const Error&)>;

  Flujo(const Corrida& corrida, const uri::Params& p, Cancelar cancelar);
  ~Flujo();
  Flujo(const Flujo&) = delete;
  Flujo& operator=(const Flujo&) = delete;

  // Opens the token and logs it; fails with Error::Wrap("token no encontrado", e)
  // and the server is told nothing.
  Resultado<> AbrirToken();
  // The PIN dialog (naming `documentos`) and login.
  Resultado<> Loguear(long documentos);
  // A step of the flow's own: `paso` returns a Resultado.
  template <class F>
  auto Paso(const std::string& razon, F&& paso, const Armar& armar) -> decltype(paso()) {
    if (auto fin = porSenal(senalRecibida())) return Fallo(*fin);
    auto r = paso();
    if (r) return r;
    // A step that a signal cut short ends as the signal does.
    if (auto fin = porSenal(senalRecibida())) return Fallo(*fin);
    return Fallo(cancelar(razon, armar(r.error())));
  }
  // The certificate chosen at login, for the link's session.
  Resultado<> EnviarCertificado();
  // The digest list for `id` at the retriever.
  Resultado<std::vector<storage::DigestItem>> EsperarDigests(const std::string& id);
  Resultado<std::vector<storage::FirmaItem>> Firmar(const std::vector<storage::DigestItem>& digests,
                                                    const std::function<void(long)>& progreso,
                                                    const Armar& armar);
  // The signatures for the link's session; from here on signals change
  // nothing. Fails with Error::Wrap(prefijo, e), cancelled with `razon` when
  // given.
  Resultado<> EnviarFirmas(const std::vector<storage::FirmaItem>& firmas,
                           const std::optional<std::string>& razon, const std::string& prefijo);

  // Ways to build a step's error: the step's own, as is; or
  // Error::Wrap(prefijo, e).
  static Error Igual(const Error& e) { return e; }
  static Armar Prefijo(std::string prefijo);

 private:
  // Cancels for `senal` (0: none), logging it, and returns the flow's end.
  std::optional<Error> porSenal(int senal);
  Error cancelar(const std::string& razon, Error fin);
  static int senalRecibida();

  const storage::Cliente& cliente_;
  const uri::Params& p_;
  Cancelar cancelar_;
  std::optional<pkcs11::Apertura> apertura_;
  // The PIN, kept only for a key that asks for it at every signature; wiped
  // after the last signature or when the flow is cancelled.
  Secreto pin_;
};

Resultado<> handleSign(const Corrida& corrida, const uri::Params& p);
Resultado<> handleBatch(const Corrida& corrida, const uri::Params& p);
void cancelarTandaEntera(const storage::Cliente& cliente, const uri::Params& p,
                         const storage::Manifest& m, const std::string& razon,
                         const std::string& palabra);

}  // namespace sellomar::app
