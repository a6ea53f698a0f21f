/*
 * Copies text while replacing what would act on a terminal. ASCII is judged byte by byte; the rest
 * is decoded first and then copied or passed to one of two escape writers.
 */
#include "comun/escape.h"

#include "comun/utf8.h"

namespace sellomar {
namespace {

const char kHex[] = "0123456789abcdef";

bool actuaEnVezDeVerse(char32_t cp) {
  if (cp >= 0x80 && cp <= 0x9F) return true;  // C1 controls
  switch (cp) {
    case 0x061C: case 0x200E: case 0x200F: case 0x2028: case 0x2029:
      return true;
    default:
      return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  }
}

void byte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void unicode(std::string& out, char32_t cp) {
  out += "\\u";
  for (int corrimiento = 12; corrimiento >= 0; corrimiento -= 4) {
    out += kHex[(cp >> corrimiento) & 0xF];
  }
}

}  // namespace

std::string TextoVisible(std::string_view s, bool permitirSaltos) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && !(b == '\n' && permitirSaltos)) || b == 0x7F) {
        byte(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    const utf8::Runa r = utf8::Decodificar(s, i);
    if (!r.valida) {
      byte(out, b);
    } else if (actuaEnVezDeVerse(r.valor)) {
      unicode(out, r.valor);
    } else {
      out.append(s.substr(i, r.largo));
    }
    // An invalid sequence has largo 1, so only its first byte is escaped and decoding starts again
    // at the next one.
    i += r.largo;
  }
  return out;
}

}  // namespace sellomar
