/*
 * Converts hexadecimal digits, folds ASCII case, splits text and decodes query values, working on
 * bytes without regard to the locale.
 */
#include "comun/texto.h"

namespace sellomar::texto {
namespace {

// Lower-case digits, then upper-case ones.
constexpr std::string_view kDigitosHex = "0123456789abcdef0123456789ABCDEF";

}  // namespace

void AgregarHex(std::string& out, unsigned char byte, Caja caja) {
  // The upper-case digits start at position 16, and a four-bit index never runs past the chosen
  // set.
  const std::string_view d = caja == Caja::Mayusculas ? kDigitosHex.substr(16) : kDigitosHex;
  out += d[byte >> 4];
  out += d[byte & 0x0F];
}

int ValorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char MinusculaASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string MinusculasASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = MinusculaASCII(c);
  return out;
}

bool IgualesSinCaja(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (MinusculaASCII(a[i]) != MinusculaASCII(b[i])) return false;
  }
  return true;
}

std::optional<std::string> DesescaparConsulta(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits have to be inside the text: in "a%4", i is 1 and the size 3, so the value is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int alto = ValorHex(s[i + 1]);
      const int bajo = ValorHex(s[i + 2]);
      if (alto < 0 || bajo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter A. "%00" gives a NUL byte, which the string keeps.
      out += static_cast<char>(alto * 16 + bajo);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The pieces are views into the caller's text and are valid only while that text lives.
std::vector<std::string_view> Partir(std::string_view s, std::string_view separadores) {
  std::vector<std::string_view> piezas;
  size_t inicio = 0;
  while (inicio <= s.size()) {
    size_t fin = s.find_first_of(separadores, inicio);
    if (fin == std::string_view::npos) fin = s.size();
    // An empty piece has fin equal to inicio and is skipped: "a,,b" split at "," gives "a" and
    // "b".
    if (fin > inicio) piezas.push_back(s.substr(inicio, fin - inicio));
    inicio = fin + 1;
  }
  return piezas;
}

}  // namespace sellomar::texto
