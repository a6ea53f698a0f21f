// What one run hands down to the link handling and the flows: built once by
// the entry point.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/ajustes.h"
#include "storage/client.h"
#include "uri/parse.h"

namespace sellomar::app {

// The authorized hosts, the drivers and the servlet client of one run. The
// client follows a redirect only to where a link's endpoint could point,
// judged against these same hosts, so the value stays where it was built. The
// client's transport owns the run's HTTP session (one curl handle, its
// connections reused by every exchange); the entry point keeps this value for
// the whole run.
struct Corrida {
  // The settings' built-in hosts only; the client trusts the settings' CA
  // file (empty: the system store) and takes each server's proxy from the
  // settings' environment, else from the desktop's reader.
  explicit Corrida(const Ajustes& ajustes);
  Corrida(const Corrida&) = delete;
  Corrida& operator=(const Corrida&) = delete;

  uri::ListaDeHosts hosts;
  // PKCS#11 driver libraries, tried in this order.
  std::vector<std::string> drivers;
  // How long a run that found no token waits for one to be plugged in.
  std::chrono::milliseconds esperaDelToken{120'000};
  // Opening the token: after `avisoDeLectura` the user sees that it is being
  // read (with "Cancelar"); drivers that have not answered after
  // `limiteDeApertura` end the run as "token no encontrado". The emulated
  // card opens in well under a second (docs/robustness.md).
  std::chrono::milliseconds avisoDeLectura{1500};
  std::chrono::milliseconds limiteDeApertura{60'000};
  storage::Cliente cliente;
  // The run's one answer to whether it is being stopped, and by which signal
  // (0: none): set once here from the signal flag; everything that waits asks
  // it (the flows, the locks, the bridges' polls, the client's clock).
  std::function<int()> senal;
  bool interrumpido() const { return senal && senal() != 0; }
  // The same answer as the bridges and the waits take it.
  std::function<bool()> interrupcion() const {
    return [this] { return interrumpido(); };
  }
};

}  // namespace sellomar::app
