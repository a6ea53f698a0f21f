// Opening a token over any driver loader (the production one loads libraries
// by path; tests put a modified function list in front of a real module).
//
// Internal to the token component (and its tests).
#pragma once

#include <string>
#include <vector>

#include "pkcs11/modulo.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

// Open over the given paths and loader. The loader must yield ctxModulo
// drivers (the token takes their context).
Resultado<Apertura> abrirCon(const std::vector<std::string>& rutas, const Cargador& cargar);

// The 19-byte DER header of a SHA-256 DigestInfo.
inline constexpr uint8_t kPrefijoSHA256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                               0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                               0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace sellomar::pkcs11
