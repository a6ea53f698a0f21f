// The slots' keys and certificates: reading them from files and the raw RSA operation.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>

#include "comun.h"

namespace emulador {

struct Ranura {
  EVP_PKEY* clave = nullptr;
  Bytes certificado;  // DER
};

// An RSA-2048 private key in PEM; gives up on anything else.
EVP_PKEY* LeerClave(const std::string& ruta);

// A certificate in PEM or DER, as DER; gives up when unreadable.
Bytes LeerCertificado(const std::string& ruta);

// The private key operation on a block the host already padded.
std::optional<Bytes> RsaCrudo(EVP_PKEY* clave, const Bytes& bloque);

}  // namespace emulador
