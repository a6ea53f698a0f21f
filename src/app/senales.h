// SIGINT, SIGTERM and SIGHUP as a request to cancel the run: the handler only
// records which signal came; the flows look at it between their steps and the
// digest wait wakes up for it.
#pragma once

#include <chrono>
#include <string>

namespace sellomar::app {

// Installed once by the entry point (without SA_RESTART, so that blocking
// calls return early). A signal the process was started ignoring stays
// ignored.
void InstalarSenales();

// The signal received and not yet ignored; 0 when none.
int SenalRecibida();

// From now on the three signals change nothing (once the signatures go out).
// Returns the signal received before, if any.
int IgnorarSenales();

// "SIGINT", "SIGTERM", "SIGHUP" (or "señal N").
std::string NombreDeSenal(int senal);

// Sleeps for `d`, or less when a signal arrives.
void DormirSalvoSenal(std::chrono::nanoseconds d);

}  // namespace sellomar::app
