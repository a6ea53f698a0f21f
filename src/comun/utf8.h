// UTF-8 decoding and the trimming of white space by its Unicode definition.
#pragma once

#include <cstddef>
#include <string_view>

namespace sellomar::utf8 {

inline constexpr char32_t kReemplazo = 0xFFFD;

struct Runa {
  char32_t valor;  // kReemplazo when the bytes are not valid UTF-8
  std::size_t largo;  // bytes taken (1 for an invalid byte)
  bool valida;
};

// The code point that starts at s[i] (i < s.size()). Overlong forms,
// surrogates and values above U+10FFFF are invalid and take one byte.
inline Runa Decodificar(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  char32_t v;
  char32_t minimo;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, v = b0 & 0x1F, minimo = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, v = b0 & 0x0F, minimo = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, v = b0 & 0x07, minimo = 0x10000;
  } else {
    return {kReemplazo, 1, false};
  }
  if (s.size() - i < n) return {kReemplazo, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReemplazo, 1, false};
    v = (v << 6) | (b & 0x3F);
  }
  if (v < minimo || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {kReemplazo, 1, false};
  return {v, n, true};
}

// The code point that ends the text (s not empty): like Decodificar, for the
// last one to four bytes.
inline Runa DecodificarUltima(std::string_view s) {
  const std::size_t fin = s.size();
  std::size_t inicio = fin - 1;
  const std::size_t tope = fin >= 4 ? fin - 4 : 0;
  while (inicio > tope && (static_cast<unsigned char>(s[inicio]) & 0xC0) == 0x80) --inicio;
  const Runa r = Decodificar(s, inicio);
  if (r.valida && inicio + r.largo == fin) return r;
  return {kReemplazo, 1, false};
}

// White space by the Unicode definition (Latin-1 and the Z categories).
inline bool EsBlanco(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The text without white space (ASCII and Unicode) at either end.
inline std::string_view RecortarBlancos(std::string_view s) {
  while (!s.empty()) {
    const auto r = Decodificar(s, 0);
    if (!r.valida || !EsBlanco(r.valor)) break;
    s.remove_prefix(r.largo);
  }
  while (!s.empty()) {
    const auto r = DecodificarUltima(s);
    if (!r.valida || !EsBlanco(r.valor)) break;
    s.remove_suffix(r.largo);
  }
  return s;
}

}  // namespace sellomar::utf8
