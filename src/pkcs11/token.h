// Token access: find a token through the PKCS#11 drivers, describe it, log in,
// sign SHA-256 digests and close everything.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comun/bytes.h"
#include "comun/error.h"
#include "comun/reloj.h"
#include "comun/secreto.h"
#include "pkcs11/errores.h"

namespace sellomar::pkcs11 {

// What the PIN dialog shows of the token and of the certificate chosen
// before login.
struct TokenInfo {
  std::string Label;
  std::string Manufacturer;
  std::string Subject;
  std::string SerialNumber;
  std::string ValidUntil;  // dd/mm/yyyy, local time
};

// What the token says of its PIN when asked (its counters change with every
// failed login). These are the flags alone: a token that never raises the
// first two may count tries all the same (many cards block after three wrong
// PINs and say nothing before), so no flag set does not mean "many left".
struct EstadoPIN {
  bool pocosIntentos = false;  // CKF_USER_PIN_COUNT_LOW
  bool ultimoIntento = false;  // CKF_USER_PIN_FINAL_TRY
  bool bloqueado = false;      // CKF_USER_PIN_LOCKED
  bool teclado = false;        // CKF_PROTECTED_AUTHENTICATION_PATH: the PIN is typed on the reader
  unsigned long largoMinimo = 0;  // ulMinPinLen, as the token reports it
  unsigned long largoMaximo = 0;  // ulMaxPinLen, as the token reports it

  // Whether the token's bounds mean something: 1 <= min <= max <= 256. Tokens
  // that report 0, a maximum below the minimum or a maximum above 256 (no
  // one types such a PIN) are not checked.
  bool LimitesCreibles() const;
  // A PIN of `bytes` bytes is within the bounds, or the bounds are not
  // credible. A PIN typed on the reader's keypad is not checked here.
  bool LargoAdmitido(size_t bytes) const;
};

// What the token component noticed on its way, one log line each, in order:
// the driver chosen, drivers that did not initialize or could not open their
// token, slots passed over, objects that could not be read, which
// certificate signs and why. Nothing here writes a log: the caller writes
// them where it reaches the token.
using Notas = std::vector<std::string>;

class Signer;

// One opened token. Close() releases its parts in order (the session, logged
// out and closed; the module, finalized; the library, unloaded) exactly once;
// the destructor closes a token that was not closed. A closed token refuses
// every operation.
class Token {
 public:
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Logs in and settles the certificate and key that sign. The PIN is not
  // kept. When the token accepted the PIN but no certificate or key can be
  // chosen, the session is logged out again and the error (the real cause,
  // such as ErrSinCertificado) is also ErrTrasLogin. An empty PIN goes to the
  // driver as no PIN at all: on a reader with its own keypad (EstadoPIN's
  // `teclado`) the call blocks until the user has typed it there. The call
  // may run on another thread as long as nothing else uses the token meanwhile.
  // Failures are told apart by sentinel: ErrPINIncorrecto ("PIN incorrecto"),
  // ErrTokenBloqueado, ErrLargoDelPIN (the token refused the PIN's length),
  // ErrTokenDesconectado (the token is gone), ErrTrasLogin; any other failure
  // is "login fallido: <the driver's code>".
  Resultado<> Login(std::string_view pin);
  // After a successful login: the signing key asks for the PIN again before
  // every signature (CKA_ALWAYS_AUTHENTICATE). The signer then needs it.
  bool PINEnCadaFirma() const;
  // The signing certificate's DER bytes; empty before a successful login.
  const Bytes& CertificateDER() const;
  // A signer for keys that do not ask for the PIN at every signature, or for
  // readers with their own keypad (where each signature waits for the PIN to
  // be typed there).
  Signer GetSigner();
  // A signer that presents `pin` before each signature when the key asks for
  // it (C_SignInit, C_Login as CKU_CONTEXT_SPECIFIC, C_Sign). It reads the
  // caller's buffer and copies it nowhere: the caller keeps `pin` alive while
  // the signer is used and wipes it after the last signature.
  Signer GetSigner(const Secreto& pin);
  // The token's PIN flags and lengths: as read when the token was opened
  // until a login is tried, read again (C_GetTokenInfo) afterwards.
  Resultado<EstadoPIN> EstadoDelPIN() const;
  // Which token this is: its label, manufacturer and serial number as read
  // when it was opened. Two tokens with the same identity are the same token
  // put back.
  std::string Identidad() const;
  // The token's slot shows no token, now or within the time a reader takes
  // to notice a token pulled out (about a second, on the clock the token was
  // opened with; false at once when that clock's `interrumpido` turns true).
  bool SeFue() const;
  // What the login and the signatures noticed since the last call (the
  // certificate chosen among several, one that differs from the dialog's, a
  // key that asks for the PIN at every signature, a failure read as the
  // token pulled out), and forgets them.
  Notas TomarNotas();
  void Close();

  // Built by the opening code; Impl is private to the token component.
  struct Impl;
  explicit Token(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Signs 32-byte SHA-256 digests with the token's private key (RSA PKCS#1 v1.5).
// It shares the token's state: used after the token was closed (or destroyed)
// it fails instead of reaching a released driver. When the key asks for the
// PIN at each signature, a PIN the token refuses there fails that signature
// (Error::Wrap("el token no aceptó el PIN para firmar", e)); a token that is gone gives
// ErrTokenDesconectado.
class Signer {
 public:
  Resultado<Bytes> Sign(const Bytes& digest) const;

 private:
  friend class Token;
  Signer(std::shared_ptr<Token::Impl> t, const Secreto* pin) : token_(std::move(t)), pin_(pin) {}
  std::shared_ptr<Token::Impl> token_;
  const Secreto* pin_;  // the caller's; null: none given
};

// What one thread is doing inside a driver, for another thread that waits
// for it and may give up: a call into a driver cannot be cancelled, only
// abandoned, and whoever abandons it names the driver and the call.
class Seguimiento {
 public:
  struct Llamada {
    std::string driver;   // the library's path; empty when not known
    std::string funcion;  // "C_GetTokenInfo", "dlopen"…; empty when none is under way
  };
  // The call under way on the followed thread.
  Llamada EnCurso() const;
  void Entrar(const std::string& driver, const char* funcion);
  void Salir();

 private:
  mutable std::mutex mu_;
  Llamada llamada_;
};

// From now on every call into a driver made on the calling thread (loading
// and unloading the library included) is recorded in `s`; null stops it.
void SeguirEnEsteHilo(std::shared_ptr<Seguimiento> s);

struct Apertura {
  std::unique_ptr<Token> token;
  TokenInfo info;
};

// An opening's outcome, and what was noticed on the way whatever it was.
struct IntentoDeApertura {
  Resultado<Apertura> apertura;
  Notas notas;
};

// Whether `firma` is the RSA PKCS#1 v1.5 signature of the 32-byte SHA-256
// `digest` by the public key of the DER certificate; no error means it is.
Resultado<> VerificarFirma(const Bytes& certDER, const Bytes& digest, const Bytes& firma);

// Opens the first token that the first driver of `drivers` (library paths,
// tried in this order) that has one shows. ErrSinDriver when none loads,
// ErrNoHayTokens when none sees a token. The token waits on `reloj` where it
// waits for its reader (SeFue).
IntentoDeApertura Open(const std::vector<std::string>& drivers, const Reloj& reloj = Reloj::DelSistema());

// Open, and when no driver sees a token, watch for one until it appears
// (slot events where a driver has them, otherwise a slot list every 500 ms; a
// driver that sees no reader at all is initialized again at most every 2 s).
// Ends with the opened token, or with Open's own error when `seguir` answers
// false (asked at least every 100 ms), `reloj`'s `interrumpido` answers true
// or `limite` has passed on `reloj`, which times the whole watch. Any other
// failure of Open (no driver, a token that cannot be opened) ends it at once.
// Safe to run on another thread: it touches nothing but its own drivers, and
// `seguir` is called on the thread that runs it.
IntentoDeApertura EsperarToken(const std::vector<std::string>& drivers, const std::function<bool()>& seguir,
                               std::chrono::milliseconds limite, const Reloj& reloj = Reloj::DelSistema());

}  // namespace sellomar::pkcs11
