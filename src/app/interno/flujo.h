// What the flow's parts share among themselves: the token step's thread,
// the letting go of what an abandoned opening finds, and the user's
// disconnection error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/flujos.h"
#include "app/plazos.h"
#include "comun/error.h"
#include "pkcs11/token.h"

namespace sellomar::app {

// A disconnection as the user reads it: the sentinel's message alone; the
// driver's code stays reachable (and in the log).
Error desconectado(const Error& causa);

// What an abandoned opening or watch finds, if it ever ends, is let go on
// its own thread.
void soltarApertura(pkcs11::IntentoDeApertura r);

// Writes what the token component noticed, where the flow reached the token.
void escribirNotas(const pkcs11::Notas& notas);

// Opening the token on its own thread; what it noticed is written when the
// flow takes its result.
struct Flujo::PasoDelToken {
  explicit PasoDelToken(std::vector<std::string> drivers)
      : tarea([drivers = std::move(drivers)] { return pkcs11::Open(drivers); }) {}
  std::chrono::steady_clock::time_point inicio = std::chrono::steady_clock::now();
  Tarea<pkcs11::IntentoDeApertura> tarea;
};

}  // namespace sellomar::app
