// The clock and the sleep every wait of a run goes by, so that tests can run
// a wait on time that only moves when it sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace sellomar {

struct Reloj {
  std::function<std::chrono::steady_clock::time_point()> ahora;
  // Sleeps for the time given, or less once `interrumpido` turns true.
  std::function<void(std::chrono::nanoseconds)> dormir;
  // When set and true, the wait under way gives up (each wait says when it
  // asks).
  std::function<bool()> interrumpido;

  // The monotonic clock and a real sleep, in slices short enough to notice
  // `interrumpido` within a few tens of milliseconds.
  static Reloj DelSistema(std::function<bool()> interrumpido = {});
};

}  // namespace sellomar
