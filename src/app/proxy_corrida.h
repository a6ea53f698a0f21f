// The proxy of each server a run talks to: the environment's variables, else
// the desktop's settings, decided once per server and logged the first time.
#pragma once

#include <chrono>
#include <functional>

#include "app/ajustes.h"
#include "storage/proxy.h"

namespace sellomar::app {

// How long the desktop's settings may take to answer for one server (an
// automatic configuration script is fetched and run): the platform's own
// script evaluation waits as long.
inline constexpr std::chrono::milliseconds kPlazoDelProxy{10000};

// `lector` with a time limit. Each question runs on a thread of its own and
// is waited for up to `plazo`, or until `interrumpido` answers true; then it
// is left to itself and the answer is a direct connection with a note that
// says why. A reader left behind still holds what it was reading with, so
// every later question gets the same answer at once.
storage::LectorDeProxies LectorConPlazo(storage::LectorDeProxies lector, std::chrono::milliseconds plazo,
                                        std::function<bool()> interrumpido);

// Decides each server (scheme, host and port) once and keeps the answer for
// the run; the first decision for a host writes "proxy para HOST: …" to the
// log (no credentials). The desktop's reader is asked with kPlazoDelProxy.
// Safe to call from several threads.
storage::ElectorDeProxy ElectorDeLaCorrida(const Ajustes& ajustes, std::function<bool()> interrumpido);

}  // namespace sellomar::app
