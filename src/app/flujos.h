// The signing flows and their pieces.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/corrida.h"
#include "app/senales.h"
#include "comun/error.h"
#include "comun/secreto.h"
#include "pkcs11/token.h"
#include "storage/servlet.h"
#include "ui/ui.h"
#include "uri/parse.h"

namespace sellomar::app {

inline constexpr int kMaxIntentosPIN = 3;

// How a flow ended when it stopped before its signatures went out; decided
// once, where it happens, and from it the logged reason and the batch word.
enum class Fin {
  Cancelado,          // the user cancelled the PIN dialog or the reader's wait
  Senal,              // a signal asked to stop
  MaximoDeIntentos,   // the third login failed
  TokenBloqueado,     // the token locked its PIN
  TokenDesconectado,  // the token went away during the login
  TrasLogin,          // the token took the PIN, then nothing could sign
  PasoFallido,        // a step of the flow failed
};

// The batch session's word for an end: the user's own decision (a cancel, a
// signal, the PIN attempts used up) is "BATCH_CANCEL", anything else
// "BATCH_FAILED".
const char* PalabraDeLaTanda(Fin fin);

// The errors the PIN loop ends with. Each is also recognised by identity (Is)
// through any wrapping:
//   ui::ErrCancelado            the user cancelled the PIN dialog
//   ErrSenal                    the run was stopped (also ui::ErrCancelado;
//                               declared with the signals)
//   ErrMaximoDeIntentos         the third login failed
//   pkcs11::ErrTokenBloqueado   the token locked its PIN
//   pkcs11::ErrTrasLogin        the token took the PIN, then nothing could sign
//   pkcs11::ErrTokenDesconectado the token was pulled out (login or signing)
extern const Error ErrMaximoDeIntentos;  // "máximo de intentos alcanzado"

// An end and the error the user reads.
struct Desenlace {
  Fin fin;
  Error error;
};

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

// Asks for the PIN and logs in, at most three times, while `interrumpido`
// (the run's answer) does not stop it. Tells the server nothing. Ends in one of: logged in; Cancelado or Senal (the cancel's
// error); MaximoDeIntentos; TokenBloqueado (the locked message, whether the
// token said so by its flags before or after a try or by its answer);
// TokenDesconectado (the sentinel's message alone); TrasLogin (the login's
// own error). On a reader with its own keypad the PIN is typed there
// (loguearEnLector). A PIN of a length the token refuses is asked again with a
// line that gives the lengths; it costs no attempt and never reaches the
// token. When the key asks for the PIN at every signature and `pinParaFirmar`
// is given, the PIN moves there (no copy) for the signer; otherwise it is
// wiped right after the login. `intentos`, when given, is the number of the
// first try (the tries a token that was put back already used) and holds the
// number of the try the loop ended at.
std::expected<void, Desenlace> loopDelPIN(pkcs11::Token& token, ui::PINDialogInfo info,
                                          const ui::Interrupcion& interrumpido,
                                          Secreto* pinParaFirmar = nullptr, int* intentos = nullptr);
// The same, with the end's error only.
Resultado<> pedirPINYLoguear(pkcs11::Token& token, ui::PINDialogInfo info,
                             const ui::Interrupcion& interrumpido, Secreto* pinParaFirmar = nullptr);

// Signs every digest on the token, in order, and checks each signature
// against the certificate that goes with it; all or nothing. `pin` is given
// to a key that asks for it at every signature. A token that went away ends
// it with the disconnection's message alone. `interrumpido` (the run's answer)
// stops it between two signatures (the cancel's error, marked ErrSenal).
Resultado<std::vector<storage::FirmaItem>> firmarDigests(
    pkcs11::Token& token, const std::vector<storage::DigestItem>& digests,
    const std::function<void(long)>& progreso, const ui::Interrupcion& interrumpido,
    const Secreto* pin = nullptr);

// The steps a flow may fail at after the token was found.
enum class Paso {
  Sobre,        // fetching the envelope (one document)
  ValidarSobre, // checking it
  Certificado,  // posting the certificate
  Digests,      // waiting for the digest list
  Cuenta,       // as many digests as documents (a batch)
  Firma,        // the token's signatures
  Firmas,       // posting the signatures
};

// What the failure of a step sends and returns.
enum class AlFallar {
  Cancelar,  // the flow's cancel, with the step's text as its reason
  Informar,  // only the error: the server is told nothing more
};
// What a failing step's error becomes.
enum class ElError {
  TalCual,    // the step's own error as it is
  Envuelto,   // Error::Wrap(texto, e)
};
struct DatosDelPaso {
  std::string_view texto;  // the reason logged with the cancel, and the prefix of an Envuelto error
  ElError error = ElError::TalCual;
  AlFallar alFallar = AlFallar::Cancelar;
};
// Each flow's own, one entry per step (a step the flow does not take stays empty).
struct TablaDePasos {
  DatosDelPaso sobre{}, validarSobre{}, certificado{}, digests{}, cuenta{}, firma{}, firmas{};
  const DatosDelPaso& De(Paso cual) const;
};

// The steps both flows share, once the link was read. The token is open
// from AbrirToken until the value is destroyed. Every step after the token
// was found checks first for a signal; a failing step runs the flow's one
// cancel action with its reason and how the flow ended, then returns its
// error.
class Flujo {
 public:
  // The flow's cancel action: the client to tell the server with, the reason
  // for the log and how the flow ended (a batch picks its control word from it).
  using Cancelar =
      std::function<void(const storage::Cliente& cliente, const std::string& razon, Fin fin)>;
  // Builds the error a step returns from the step's own (instead of its prefix).
  using Armar = std::function<Error(const Error&)>;

  Flujo(const Corrida& corrida, const uri::Params& p, const TablaDePasos& pasos, Cancelar cancelar);
  ~Flujo();
  Flujo(const Flujo&) = delete;
  Flujo& operator=(const Flujo&) = delete;

  // Starts the token step (opening it; what it noticed is logged when it is
  // taken) on its own thread, so that it runs while the flow fetches what it needs first.
  void EmpezarToken();
  // Ends the token step (started here when EmpezarToken was not called) and
  // writes its log lines. Drivers that take long: "Leyendo el token…", up to
  // the run's limit. No token at all and a dialog that can say so: the user is
  // asked to plug one in, for a while. Fails with
  // Error::Wrap("token no encontrado", e); the server is told nothing.
  Resultado<> AbrirToken();
  // The PIN dialog (naming `documentos`) and login.
  Resultado<> Loguear(long documentos);
  // A step of the flow's own: `paso` returns a Resultado.
  template <class F>
  auto Hacer(Paso cual, F&& paso, const Armar& armar = {}) -> decltype(paso()) {
    if (auto fin = porSenal(senalPendiente())) return Fallo(*fin);
    auto r = paso();
    if (r) return r;
    // A step that a signal cut short ends as the signal does.
    if (auto fin = porSenal(senalPendiente())) return Fallo(*fin);
    return Fallo(fallo(cual, r.error(), armar));
  }
  // The certificate chosen at login, for the link's session.
  Resultado<> EnviarCertificado();
  // The digest list for `id` at the retriever.
  Resultado<std::vector<storage::DigestItem>> EsperarDigests(const std::string& id);
  Resultado<std::vector<storage::FirmaItem>> Firmar(const std::vector<storage::DigestItem>& digests,
                                                    const std::function<void(long)>& progreso,
                                                    const Armar& armar = {});
  // The signatures for the link's session; from here on signals change nothing.
  Resultado<> EnviarFirmas(const std::vector<storage::FirmaItem>& firmas);

 private:
  // Cancels for `senal` (0: none), logging it, and returns the flow's end.
  std::optional<Error> porSenal(int senal);
  // The same for the signal that stopped the run, as a wait told it.
  Error cortarPorSenal();
  // The token step's result: a slow one shows "Leyendo el token…" with
  // "Cancelar"; one that has not ended by the run's limit is abandoned and
  // fails naming the driver and the call (a cancel or a signal, with the
  // cancel's error). Nothing is sent to the server.
  Resultado<pkcs11::Apertura> esperarLaApertura();
  // No token: the notice asking for one while the drivers are watched, up to
  // the run's limit. The token that appeared, or `sinToken` (cancel, time-out,
  // signal, nothing to show the notice with).
  Resultado<pkcs11::Apertura> esperarUnToken(const Error& sinToken);
  // The token went away before the login took: the notice asking for one,
  // and the token that then appears replaces it (the tries start again only
  // for another token). False, with `desenlace` as the run ends, when the
  // token is still there, or none comes.
  bool volverAEsperar(Desenlace& desenlace, int& intento);
  Error fallo(Paso cual, const Error& e, const Armar& armar);
  Error cancelar(const std::string& razon, Fin fin, Error error);
  // The cancel that ends the process when a driver call does not return.
  void abandonar();
  // The run's answer: the signal that is stopping it (0: none).
  int senalPendiente() const;

  const Corrida& corrida_;
  const storage::Cliente& cliente_;
  const uri::Params& p_;
  const TablaDePasos& pasos_;
  Cancelar cancelar_;
  // The run's client for the cancels: a signal that interrupts the other
  // exchanges must not keep the server from hearing of it.
  storage::Cliente clienteDeCancelar_;
  std::optional<pkcs11::Apertura> apertura_;
  // The token step while it runs on its own thread.
  struct PasoDelToken;
  std::unique_ptr<PasoDelToken> pasoDelToken_;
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
