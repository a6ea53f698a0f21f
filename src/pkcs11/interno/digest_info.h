// What the token signs for a SHA-256 digest with a raw PKCS#1 v1.5 mechanism:
// the digest behind the DER header of a DigestInfo.
//
// Internal to the token component (and its tests).
#pragma once

#include <cstdint>

namespace sellomar::pkcs11 {

// The 19-byte DER header of a SHA-256 DigestInfo.
inline constexpr uint8_t kPrefijoSHA256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                               0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                               0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace sellomar::pkcs11
