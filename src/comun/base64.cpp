/*
 * Turns bytes into base64 text and back. Encoding takes three bytes at a time as four 6-bit
 * indexes into the chosen alphabet. Decoding first counts the characters that carry data, without
 * line breaks or final padding, and checks that count; then it gathers 6 bits per character and
 * writes a byte whenever eight are ready. Decodificar sizes the buffer and leaves the work to
 * DecodificarEn.
 */
#include "comun/base64.h"

#include <array>
#include <fmt/format.h>

namespace sellomar::base64 {
namespace {

const char kEstandar[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of an alphabet, indexed by the unsigned character: its 6-bit value, or -1 for
// anything outside it, "=" included.
std::array<int8_t, 256> tabla(const char* alfabeto) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alfabeto[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string Codificar(std::string_view datos, Alfabeto a, bool relleno) {
  const char* alf = a == Alfabeto::Estandar ? kEstandar : kURL;
  std::string out;
  out.reserve((datos.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(datos[k])); };
  for (; i + 3 <= datos.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alf[(v >> 18) & 63];
    out += alf[(v >> 12) & 63];
    out += alf[(v >> 6) & 63];
    out += alf[v & 63];
  }
  // One byte left gives two characters and two bytes give three, the missing low bits being zero.
  const size_t resto = datos.size() - i;
  if (resto == 1) {
    uint32_t v = b(i) << 16;
    out += alf[(v >> 18) & 63];
    out += alf[(v >> 12) & 63];
    if (relleno) out += "==";
  } else if (resto == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alf[(v >> 18) & 63];
    out += alf[(v >> 12) & 63];
    out += alf[(v >> 6) & 63];
    if (relleno) out += '=';
  }
  return out;
}

Resultado<std::size_t> DecodificarEn(std::string_view texto, Alfabeto a, bool relleno,
                                     uint8_t* destino) {
  static const auto tEst = tabla(kEstandar);
  static const auto tURL = tabla(kURL);
  const auto& t = a == Alfabeto::Estandar ? tEst : tURL;
  auto esSalto = [](char c) { return c == '\r' || c == '\n'; };

  // The significant characters (line breaks skipped), counted in place.
  size_t total = 0;
  for (char c : texto) total += esSalto(c) ? 0 : 1;
  size_t datos = total;
  if (relleno) {
    if (total % 4 != 0) return Fallo(fmt::format("base64: largo {} no es múltiplo de 4", total));
    // The last two significant characters decide the padding.
    char ultimos[2] = {0, 0};
    int vistos = 0;
    for (size_t k = texto.size(); k-- > 0 && vistos < 2;) {
      if (!esSalto(texto[k])) ultimos[vistos++] = texto[k];
    }
    // "TWE=" has total 4 and leaves datos at 3: 18 bits, so two bytes come out and 2 bits are
    // dropped.
    if (datos > 0 && ultimos[0] == '=') {
      --datos;
      if (ultimos[1] == '=') --datos;
    }
  }
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (datos % 4 == 1) return Fallo(fmt::format("base64: largo inválido ({} caracteres)", datos));
  size_t escritos = 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (size_t k = 0; k < texto.size() && i < datos; ++k) {
    if (esSalto(texto[k])) continue;
    const int8_t v = t[static_cast<unsigned char>(texto[k])];
    // The position counts significant characters only. Bytes decoded before the bad one are
    // already in destino.
    if (v < 0) return Fallo(fmt::format("base64: carácter inválido en la posición {}", i));
    ++i;
    acc = (acc << 6) | static_cast<uint8_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      destino[escritos++] = static_cast<uint8_t>((acc >> bits) & 0xFF);
    }
  }
  return escritos;
}

Resultado<Bytes> Decodificar(std::string_view texto, Alfabeto a, bool relleno) {
  Bytes out(LargoMaximoDecodificado(texto.size()));
  auto n = DecodificarEn(texto, a, relleno, out.data());
  if (!n) return Fallo(n.error());
  // The buffer was sized for the most possible: 6 bytes for a text of 4 characters.
  out.resize(*n);
  return out;
}

}  // namespace sellomar::base64
