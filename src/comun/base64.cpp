#include "comun/base64.h"

#include <array>
#include <fmt/format.h>

namespace sellomar::base64 {
namespace {

const char kEstandar[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> Tabla(const char* alfabeto) {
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

Resultado<Bytes> Decodificar(std::string_view texto, Alfabeto a, bool relleno) {
  static const auto tEst = Tabla(kEstandar);
  static const auto tURL = Tabla(kURL);
  const auto& t = a == Alfabeto::Estandar ? tEst : tURL;

  // Collect the significant characters (line breaks skipped) with positions.
  std::string s;
  s.reserve(texto.size());
  for (char c : texto) {
    if (c != '\r' && c != '\n') s += c;
  }
  size_t datos = s.size();
  if (relleno) {
    if (s.size() % 4 != 0) return Fallo(fmt::format("base64: largo {} no es múltiplo de 4", s.size()));
    if (datos > 0 && s[datos - 1] == '=') --datos;
    if (datos > 0 && s[datos - 1] == '=' && s.size() - datos == 1) --datos;
  }
  if (datos % 4 == 1) return Fallo(fmt::format("base64: largo inválido ({} caracteres)", datos));
  Bytes out;
  out.reserve(datos / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < datos; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int v = t[c];
    if (v < 0) {
      return Fallo(fmt::format("base64: carácter inválido en la posición {}", i));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace sellomar::base64
