// BER-TLV and hexadecimal: how the card's objects are built and read.
#include "tlv.h"

#include <cstdio>

namespace emulador {
namespace {

constexpr uint8_t kLargoDeUnByte = 0x81;
constexpr uint8_t kLargoDeDosBytes = 0x82;

// Lengths below 0x80 take one byte; longer ones get a marker, then the length with its high byte
// first, so 300 becomes 82 01 2C. n must fit in 16 bits.
void agregarLargo(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {kLargoDeUnByte, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(),
               {kLargoDeDosBytes, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)});
  }
}

}  // namespace

Bytes Tlv(const Bytes& tag, const Bytes& valor) {
  Bytes out = tag;
  agregarLargo(out, valor.size());
  out.insert(out.end(), valor.begin(), valor.end());
  return out;
}

Bytes Unir(std::initializer_list<Bytes> partes) {
  Bytes out;
  for (const auto& p : partes)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<std::map<uint8_t, Bytes>> LeerTlvs(const Bytes& d) {
  std::map<uint8_t, Bytes> out;
  size_t i = 0;
  // Empty input skips the loop and yields an empty map, not nullopt.
  while (i < d.size()) {
    const uint8_t tag = d[i++];
    if (i >= d.size()) return std::nullopt;
    size_t n = d[i++];
    if (n == kLargoDeUnByte || n == kLargoDeDosBytes) {
      // The marker minus 0x80 is the count of length bytes: 0x82 gives 2, and 01 2C then folds
      // into 300.
      const size_t k = n - 0x80;
      if (i + k > d.size()) return std::nullopt;
      n = 0;
      for (size_t j = 0; j < k; ++j)
        n = n << 8 | d[i++];
    } else if (n > 0x80) {
      return std::nullopt;
    }
    // Must precede the copy, which would otherwise read past the end; a value ending exactly at
    // the end passes.
    if (i + n > d.size()) return std::nullopt;
    // A repeated tag keeps its last value.
    out[tag] = Bytes(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + n));
    i += n;
  }
  return out;
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Two digits plus the terminating null.
  char x[3];
  for (const uint8_t c : b) {
    (void)std::snprintf(x, sizeof x, "%02X", c);
    s += x;
  }
  return s;
}

Bytes DeHex(const std::string& s) {
  Bytes out;
  // An even length gives every substr below two characters.
  if (s.size() % 2 != 0) Morir("hexadecimal de largo impar: " + s);
  for (size_t i = 0; i < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace emulador
