// A command APDU as the card reads it: its parts, and the class it is logged and counted under.
#include "apdu.h"

namespace emulador {
namespace {

struct ClaseDeInstruccion {
  uint8_t ins;
  Clase clase;
};

// Only the instruction byte is looked up, so Consulta has no row: Clasificar derives it from the
// VERIFY row. An instruction without a row is counted as Otra.
constexpr ClaseDeInstruccion kClases[] = {
    {kInsSelect, Clase::Select},           {kInsGetData, Clase::GetData},
    {kInsGetResponse, Clase::GetResponse}, {kInsVerify, Clase::Verify},
    {kInsGeneralAuthenticate, Clase::GA},
};

struct NombreDeClaseEntrada {
  Clase clase;
  const char* nombre;
};

constexpr NombreDeClaseEntrada kNombres[] = {
    {Clase::Select, "SELECT"},
    {Clase::GetData, "GET-DATA"},
    {Clase::GetResponse, "GET-RESPONSE"},
    {Clase::Consulta, "VERIFY-CONSULTA"},
    {Clase::Verify, "VERIFY"},
    {Clase::GA, "GENERAL-AUTHENTICATE"},
    {Clase::Otra, "OTRO"},
};

// Le: 0 stands for the largest.
size_t largoEsperado(size_t le, size_t maximo) { return le == 0 ? maximo : le; }

}  // namespace

Apdu Parsear(const Bytes& m) {
  Apdu a;
  a.cla = m[0];
  a.ins = m[1];
  a.p1 = m[2];
  a.p2 = m[3];
  const size_t n = m.size();
  // The total length decides which body forms are possible, so the short cases go first. Header
  // alone: no data, and ne stays 0.
  if (n == 4) return a;
  if (n == 5) {
    a.ne = largoEsperado(m[4], 256);
    return a;
  }
  // A nonzero fifth byte is a one-byte Lc. With Lc 8, 13 bytes carry data only and 14 end with an
  // Le.
  if (m[4] != 0) {
    const size_t lc = m[4];
    if (n == 5 + lc || n == 6 + lc) {
      a.datos.assign(m.begin() + 5, m.begin() + 5 + static_cast<long>(lc));
      if (n == 6 + lc) a.ne = largoEsperado(m[5 + lc], 256);
      return a;
    }
    a.bien = false;
    return a;
  }
  // Extended lengths.
  if (n == 7) {
    // Two length bytes and no data are an extended Le: 01 00 gives 256, 00 00 gives 65536.
    a.ne = largoEsperado(size_t(m[5]) << 8 | m[6], 65536);
    return a;
  }
  const size_t lc = size_t(m[5]) << 8 | m[6];
  // Extended Lc 01 00 means 256 data bytes: 263 in total, or 265 with a two-byte Le.
  if (n == 7 + lc || n == 9 + lc) {
    a.datos.assign(m.begin() + 7, m.begin() + 7 + static_cast<long>(lc));
    if (n == 9 + lc) a.ne = largoEsperado(size_t(m[7 + lc]) << 8 | m[8 + lc], 65536);
    return a;
  }
  a.bien = false;
  return a;
}

Clase Clasificar(const Apdu& a) {
  if (!a.bien) return Clase::Otra;
  for (const auto& c : kClases) {
    if (c.ins != a.ins) continue;
    // VERIFY with no data carries no PIN, so it must not count as an attempt.
    if (c.clase == Clase::Verify && a.datos.empty()) return Clase::Consulta;
    return c.clase;
  }
  return Clase::Otra;
}

const char* NombreDeClase(Clase c) {
  for (const auto& n : kNombres) {
    if (n.clase == c) return n.nombre;
  }
  return "?";
}

}  // namespace emulador
