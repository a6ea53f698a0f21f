// Protection of the running process while it may hold the PIN.
#pragma once

namespace sellomar {

// Turns off core dumps and tracing by other processes of the same user (on
// Linux, the process stops being dumpable). Called once, first thing in main.
void ProtegerProceso();

}  // namespace sellomar
