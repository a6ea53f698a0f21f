/*
 * Builds a Reloj on the steady clock, whose sleep asks about interruption between slices.
 */
#include "comun/reloj.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace sellomar {

Reloj Reloj::DelSistema(std::function<bool()> interrumpido) {
  auto dormir = [interrumpido](std::chrono::nanoseconds d) {
    constexpr std::chrono::nanoseconds kTajada = std::chrono::milliseconds(20);
    // The deadline is fixed once, so late wake-ups do not add up. A 50 ms sleep takes slices of
    // about 20, 20 and 10.
    const auto fin = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (interrumpido && interrumpido()) return;
      const auto resta = fin - std::chrono::steady_clock::now();
      if (resta <= std::chrono::nanoseconds::zero()) return;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(resta, kTajada));
    }
  };
  return {[] { return std::chrono::steady_clock::now(); }, std::move(dormir), std::move(interrumpido)};
}

}  // namespace sellomar
