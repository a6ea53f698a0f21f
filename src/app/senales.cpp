#include "app/senales.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

#include <fmt/format.h>

namespace sellomar::app {

namespace {

constexpr int kSenales[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t gSenal = 0;
volatile sig_atomic_t gIgnorar = 0;

void anotarSenal(int senal) {
  if (gIgnorar == 0 && gSenal == 0) gSenal = senal;
}

}  // namespace

void InstalarSenales() {
  for (int senal : kSenales) {
    struct sigaction anterior {};
    if (sigaction(senal, nullptr, &anterior) == 0 && anterior.sa_handler == SIG_IGN) continue;
    struct sigaction nueva {};
    nueva.sa_handler = anotarSenal;
    sigemptyset(&nueva.sa_mask);
    nueva.sa_flags = 0;  // no SA_RESTART: a blocking wait returns with EINTR
    (void)sigaction(senal, &nueva, nullptr);
  }
}

int SenalRecibida() { return gIgnorar != 0 ? 0 : static_cast<int>(gSenal); }

int IgnorarSenales() {
  gIgnorar = 1;
  return static_cast<int>(gSenal);
}

std::string NombreDeSenal(int senal) {
  switch (senal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return fmt::format("señal {}", senal);
  }
}

void DormirSalvoSenal(std::chrono::nanoseconds d) {
  // Short slices: a signal that lands just before a slice starts costs at
  // most one slice.
  constexpr std::chrono::nanoseconds kTajada = std::chrono::milliseconds(100);
  while (d > std::chrono::nanoseconds::zero() && SenalRecibida() == 0) {
    const auto tajada = d < kTajada ? d : kTajada;
    timespec ts{static_cast<time_t>(tajada.count() / 1'000'000'000),
                static_cast<long>(tajada.count() % 1'000'000'000)};
    timespec resto{};
    if (nanosleep(&ts, &resto) != 0 && errno == EINTR) {
      d -= tajada - std::chrono::nanoseconds(resto.tv_sec * 1'000'000'000LL + resto.tv_nsec);
      continue;
    }
    d -= tajada;
  }
}

}  // namespace sellomar::app
