// A command APDU as the card reads it: its parts, and the class it is logged and counted under.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comun.h"

namespace emulador {

// The instructions the card knows (ISO/IEC 7816-4 and NIST SP 800-73-4).
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChangeReferenceData = 0x24;
constexpr uint8_t kInsResetRetryCounter = 0x2C;
constexpr uint8_t kInsGeneralAuthenticate = 0x87;
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsGetResponse = 0xC0;
constexpr uint8_t kInsGetData = 0xCB;

// The CLA bit of command chaining: more pieces of this command follow.
constexpr uint8_t kClaEncadenado = 0x10;

struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes datos;
  size_t ne = 0;  // bytes the host accepts in the answer (0: none)
  bool bien = true;

  bool Encadenado() const { return (cla & kClaEncadenado) != 0; }
};

// `m` holds at least the four header bytes; a body whose lengths do not
// add up leaves `bien` false.
Apdu Parsear(const Bytes& m);

// What the log calls a command and what a pull-out counts.
enum class Clase { Select, GetData, GetResponse, Consulta, Verify, GA, Otra };

// Consulta is VERIFY without a PIN (how many tries are left).
Clase Clasificar(const Apdu& a);

const char* NombreDeClase(Clase c);

}  // namespace emulador
