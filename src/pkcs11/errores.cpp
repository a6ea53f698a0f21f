/*
 * Defines the one instance of each token error; the header's extern declarations give these
 * constants the external linkage that const alone would deny them.
 */
#include "pkcs11/errores.h"

namespace sellomar::pkcs11 {

// esperarCon keeps watching for a token only after this error; any other first failure is returned
// at once.
const Error ErrNoHayTokens = Error("no hay tokens conectados");
const Error ErrSinDriver = Error("no se encontró driver PKCS#11 compatible");
const Error ErrSinCertificado = Error("no se encontró certificado en el token");
const Error ErrSinClave = Error("no se encontró clave privada en el token");
const Error ErrPINIncorrecto = Error("PIN incorrecto");
const Error ErrLargoDelPIN = Error("el token no acepta un PIN de ese largo");
const Error ErrTokenBloqueado = Error("token bloqueado — demasiados PINs incorrectos");
const Error ErrTrasLogin = Error("el token aceptó el PIN y después falló");
const Error ErrTokenDesconectado =
    Error("el token se desconectó — conectalo de nuevo y volvé a intentar");

}  // namespace sellomar::pkcs11
