// The proxy of each server a run talks to: the environment's variables, else
// the desktop's settings, decided once per server and logged the first time.
#pragma once

#include "app/ajustes.h"
#include "storage/proxy.h"

namespace sellomar::app {

// Decides each server (scheme, host and port) once and keeps the answer for
// the run; the first decision for a host writes "proxy para HOST: …" to the
// log (no credentials). Safe to call from several threads.
storage::ElectorDeProxy ElectorDeLaCorrida(const Ajustes& ajustes);

}  // namespace sellomar::app
