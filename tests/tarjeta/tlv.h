// BER-TLV and hexadecimal: how the card's objects are built and read.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "comun.h"

namespace emulador {

Bytes Tlv(const Bytes& tag, const Bytes& valor);

// The parts one after another.
Bytes Unir(std::initializer_list<Bytes> partes);

// The one-byte-tag TLVs of `d`; nullopt when malformed.
std::optional<std::map<uint8_t, Bytes>> LeerTlvs(const Bytes& d);

// Upper-case hexadecimal of all of `b`.
std::string Hex(const Bytes& b);

// The bytes of a hexadecimal text; gives up on an odd length.
Bytes DeHex(const std::string& s);

}  // namespace emulador
