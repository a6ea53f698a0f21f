// What a token's information says of its PIN.
//
// Internal to the token component (and its tests).
#pragma once

#include "driver.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

// The PIN flags and lengths of a token's information.
EstadoPIN estadoDe(const DescripcionDelToken& info);

}  // namespace sellomar::pkcs11
