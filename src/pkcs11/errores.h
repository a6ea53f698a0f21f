// The token component's sentinel errors, recognised by identity with Is()
// through any wrapping.
#pragma once

#include "comun/error.h"

namespace sellomar::pkcs11 {

// "no hay tokens conectados"
extern const Error ErrNoHayTokens;
// "no se encontró driver PKCS#11 compatible"
extern const Error ErrSinDriver;
// "no se encontró certificado en el token"
extern const Error ErrSinCertificado;
// "no se encontró clave privada en el token"
extern const Error ErrSinClave;
// "PIN incorrecto": the token refused the PIN (CKR_PIN_INCORRECT).
extern const Error ErrPINIncorrecto;
// "el token no acepta un PIN de ese largo" (CKR_PIN_LEN_RANGE).
extern const Error ErrLargoDelPIN;
// "token bloqueado — demasiados PINs incorrectos" (CKR_PIN_LOCKED).
extern const Error ErrTokenBloqueado;
// A mark, never shown: the token accepted the PIN, then choosing the
// certificate or the key failed (the error's message is that real cause) and
// the session was logged out. Another PIN will not help.
extern const Error ErrTrasLogin;
// "el token se desconectó — conectalo de nuevo y volvé a intentar": the driver
// answered CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_ERROR or
// CKR_SESSION_HANDLE_INVALID, or it answered CKR_GENERAL_ERROR or
// CKR_FUNCTION_FAILED and the slot then showed no token. Another PIN will not
// help either.
extern const Error ErrTokenDesconectado;

}  // namespace sellomar::pkcs11
