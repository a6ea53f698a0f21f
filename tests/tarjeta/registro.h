// The card's log: one line per command APDU, '#' lines for the reader's events; PINs are never in
// it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "apdu.h"

namespace emulador {

class Registro {
 public:
  // An empty `ruta`: nothing is logged. Gives up when the file cannot be opened.
  explicit Registro(const std::string& ruta);
  ~Registro();
  Registro(const Registro&) = delete;
  Registro& operator=(const Registro&) = delete;

  // Milliseconds since the card started.
  double Ms() const;

  void Evento(const std::string& que);

  // An answered command, taken at `t0`: its header, `detalle` (the object or
  // key), data and answer lengths, and status word.
  void Comando(double t0, const Apdu& a, Clase clase, const std::string& detalle,
               size_t datosRespuesta, uint16_t sw);

  // A command the card left the reader without answering.
  void SinRespuesta(double t0, const Apdu& a, Clase clase);

 private:
  FILE* archivo_ = nullptr;
  const std::chrono::steady_clock::time_point inicio_ = std::chrono::steady_clock::now();
};

}  // namespace emulador
