// Base64 with the standard ("+/") and URL-safe ("-_") alphabets, with and
// without "=" padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "comun/bytes.h"
#include "comun/error.h"

namespace sellomar::base64 {

enum class Alfabeto { Estandar, URL };

std::string Codificar(std::string_view datos, Alfabeto a, bool relleno);
inline std::string Codificar(const Bytes& datos, Alfabeto a, bool relleno) {
  return Codificar(std::string_view(reinterpret_cast<const char*>(datos.data()), datos.size()), a,
                   relleno);
}

// Decodes `texto` whole. Line breaks (CR and LF) are skipped anywhere. With
// padding the length (line breaks not counted) must be a multiple of 4; without
// it any "=" is refused. Bits left over in the last character are ignored.
Resultado<Bytes> Decodificar(std::string_view texto, Alfabeto a, bool relleno);

// The most bytes that decoding `largo` characters can give.
inline std::size_t LargoMaximoDecodificado(std::size_t largo) { return largo / 4 * 3 + 3; }
// Decodificar writing into `destino`, which holds LargoMaximoDecodificado of
// the text's length; no copy of the text is made. The bytes written.
Resultado<std::size_t> DecodificarEn(std::string_view texto, Alfabeto a, bool relleno,
                                     uint8_t* destino);

}  // namespace sellomar::base64
