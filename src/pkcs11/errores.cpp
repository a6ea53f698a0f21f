#include "pkcs11/errores.h"

namespace sellomar::pkcs11 {

const Error ErrNoHayTokens = Error::Centinela("no hay tokens conectados");
const Error ErrSinDriver = Error::Centinela("no se encontró driver PKCS#11 compatible");
const Error ErrSinCertificado = Error::Centinela("no se encontró certificado en el token");
const Error ErrSinClave = Error::Centinela("no se encontró clave privada en el token");
const Error ErrTokenBloqueado = Error::Centinela("token bloqueado por PIN incorrecto demasiadas veces");
const Error ErrTrasLogin = Error::Centinela("el token aceptó el PIN y después falló");
const Error ErrTokenDesconectado =
    Error::Centinela("el token se desconectó — conectalo de nuevo y volvé a intentar");

}  // namespace sellomar::pkcs11
