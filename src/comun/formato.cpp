/*
 * Turns values into text for messages. Citar decodes its input one code point at a time and lets
 * imprimible decide between copying and escaping. Duracion picks a unit by size and leaves the
 * decimals to conFraccion, which works on integers alone, so no rounding occurs.
 */
#include "comun/formato.h"

#include <cstdint>

#include "comun/texto.h"
#include "comun/utf8.h"

namespace sellomar {
namespace {

// The plain space passes, but the no-break space, U+2000 to U+200A and U+3000 do not, so these
// look-alike blanks show up as escapes.
bool imprimible(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and no-break space
  if (cp == 0xAD) return false;                 // soft hyphen
  if (cp == 0x061C) return false;               // Arabic letter mark (bidi)
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // The mask drops the plane bits, so this matches the last two code points of each plane, such as
  // U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;        // non-characters
  return true;
}

void hexByte(std::string& out, unsigned char b) {
  out += "\\x";
  texto::AgregarHex(out, b);
}

}  // namespace

std::string Citar(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const utf8::Runa r = utf8::Decodificar(s, i);
    const char32_t cp = r.valor;
    const size_t n = r.largo;
    if (!r.valida) {
      // The byte comes from the input because cp holds only the replacement character here. A
      // U+FFFD really present in the text is valid and is not escaped this way.
      hexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (n == 1) {
      switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (imprimible(cp)) {
            out += static_cast<char>(cp);
          } else {
            hexByte(out, static_cast<unsigned char>(cp));
          }
      }
    } else if (imprimible(cp)) {
      out.append(s.substr(i, n));
    } else {
      char buf[16];
      if (cp <= 0xFFFF) {
        (void)snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        (void)snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += buf;
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Lista(const std::vector<std::string>& elementos) {
  std::string out = "[";
  for (size_t i = 0; i < elementos.size(); ++i) {
    if (i) out += ' ';
    out += elementos[i];
  }
  out += ']';
  return out;
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped.
std::string conFraccion(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Puts back the leading zeros that to_string loses: 1050 with prec 3 leaves 50, padded to
    // "050" and trimmed to "05", which gives 1.05. Without them it would read 1.5.
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

}  // namespace

std::string Duracion(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  if (ns == 0) return "0s";
  const bool negativo = ns < 0;
  // Negating in unsigned arithmetic also works for the lowest long long, whose magnitude does not
  // fit the signed type.
  uint64_t u = negativo ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = conFraccion(u, 3) + "µs";
    } else {
      out = conFraccion(u, 6) + "ms";
    }
  } else {
    // For 3661.5 seconds the remainder is 1.5 seconds and min is 61, which splits into 1 hour and
    // 1 minute: 1h1m1.5s.
    const uint64_t segNs = u % 60000000000ULL;
    uint64_t min = u / 60000000000ULL;
    out = conFraccion(segNs, 9) + "s";
    if (min > 0) {
      const uint64_t h = min / 60;
      min %= 60;
      out = std::to_string(min) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return negativo ? "-" + out : out;
}

std::string Octal(unsigned long long v) {
  // A 64-bit value takes at most 22 octal digits, so the terminator fits too.
  char buf[32];
  (void)snprintf(buf, sizeof buf, "%llo", v);
  return buf;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) texto::AgregarHex(out, b);
  return out;
}

}  // namespace sellomar
