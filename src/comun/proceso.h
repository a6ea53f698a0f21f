// Protection of the running process while it may hold the PIN.
#pragma once

#include <string>

#include "comun/error.h"

namespace sellomar {

// The running executable's full path, as the platform tells it (links not
// resolved on macOS; /proc/self/exe on Linux).
Resultado<std::string> RutaDelEjecutable();

// Turns off core dumps and tracing by other processes of the same user (on
// Linux, the process stops being dumpable). Called once, first thing in main.
void ProtegerProceso();

}  // namespace sellomar
