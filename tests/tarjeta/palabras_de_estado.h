// The status words the card answers with (ISO/IEC 7816-4), each by its name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emulador {

constexpr uint16_t kOk = 0x9000;
// 61xx: xx more bytes wait for GET RESPONSE (00: 256 or more).
constexpr uint16_t kMasDatos = 0x6100;
// 63Cx: wrong PIN or PUK, x tries left.
constexpr uint16_t kIntentosRestantes = 0x63C0;
constexpr uint16_t kLargoIncorrecto = 0x6700;
constexpr uint16_t kEncadenadoNoAdmitido = 0x6884;
constexpr uint16_t kSeguridadNoSatisfecha = 0x6982;
constexpr uint16_t kBloqueado = 0x6983;
// Conditions of use not satisfied: a GET RESPONSE with nothing left to send.
constexpr uint16_t kCondicionesNoSatisfechas = 0x6985;
constexpr uint16_t kDatosIncorrectos = 0x6A80;
constexpr uint16_t kSinArchivo = 0x6A82;
constexpr uint16_t kP1P2Incorrectos = 0x6A86;
constexpr uint16_t kReferenciaNoEncontrada = 0x6A88;
constexpr uint16_t kInsNoAdmitida = 0x6D00;
constexpr uint16_t kClaNoAdmitida = 0x6E00;

constexpr uint16_t QuedanIntentos(int n) {
  return static_cast<uint16_t>(kIntentosRestantes | (n & 0x0F));
}

constexpr uint16_t QuedanBytes(size_t n) {
  return static_cast<uint16_t>(kMasDatos | (n > 0xFF ? 0 : n));
}

constexpr bool EsMasDatos(uint16_t sw) { return (sw & 0xFF00) == kMasDatos; }

}  // namespace emulador
