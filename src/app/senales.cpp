#include "app/senales.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/plazos.h"
#include "comun/log.h"
#include "ui/ui.h"

namespace sellomar::app {

namespace {

constexpr int kSenales[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t gSenal = 0;
volatile sig_atomic_t gIgnorar = 0;

void anotarSenal(int senal) {
  if (gIgnorar == 0 && gSenal == 0) gSenal = senal;
}

// What the watchdog shares with the flow. Never destroyed: the watchdog's
// thread may outlive the static destructors at exit.
struct Vigilancia {
  std::mutex mu;
  std::function<void()> avisar;  // set while an Abandonable lives
  bool armada = false;
  bool tomada = false;          // the watchdog started `avisar`
  std::atomic<bool> cancelada{false};  // CancelacionPendiente
  // Set by Terminar: the process must be gone by then (steady clock, ns).
  std::atomic<long long> salidaHasta{0};
  std::atomic<int> estadoDeSalida{0};
};

Vigilancia& vigilancia() {
  static auto* v = new Vigilancia;
  return *v;
}

bool cancelPendiente() {
  return (gIgnorar == 0 && gSenal != 0) || vigilancia().cancelada.load();
}

// Looks every few tens of milliseconds; a cancel pending for longer than the
// grace while a driver call may hang ends the process.
void vigilar() {
  using Reloj = std::chrono::steady_clock;
  constexpr auto kIntervalo = std::chrono::milliseconds(20);
  bool pendiente = false;
  Reloj::time_point desde{};
  for (;;) {
    std::this_thread::sleep_for(kIntervalo);
    const long long hasta = vigilancia().salidaHasta.load();
    if (hasta != 0 && Reloj::now().time_since_epoch().count() >= hasta) {
      // The exit handlers hang (a driver's, at unload): the status stands.
      _exit(vigilancia().estadoDeSalida.load());
    }
    if (!cancelPendiente()) {
      pendiente = false;
      continue;
    }
    const auto ahora = Reloj::now();
    if (!pendiente) {
      pendiente = true;
      desde = ahora;
    }
    if (ahora - desde < kGraciaDelDriver) continue;
    std::function<void()> avisar;
    {
      auto& v = vigilancia();
      std::lock_guard<std::mutex> l(v.mu);
      if (!v.armada || v.tomada) continue;
      v.tomada = true;
      avisar = v.avisar;
    }
    log::Logf("cancelación pendiente y el token no responde hace {} ms: se abandona la llamada al "
              "driver y se termina",
              kGraciaDelDriver.count());
    if (avisar) avisar();
    log::Escribir("terminado sin esperar al driver");
    _exit(kEstadoAbandonado);
  }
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
  // Its signals are delivered to the other threads.
  sigset_t todas;
  sigset_t antes;
  sigfillset(&todas);
  pthread_sigmask(SIG_BLOCK, &todas, &antes);
  std::thread(vigilar).detach();
  pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

const Error ErrSenal = Error("señal recibida");

Error finPorSenal() { return ui::ErrCancelado.Marcado(ErrSenal); }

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
    case SIGQUIT:
      return "SIGQUIT";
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

Abandonable::Abandonable(std::function<void()> avisar) {
  auto& v = vigilancia();
  std::lock_guard<std::mutex> l(v.mu);
  v.avisar = std::move(avisar);
  v.armada = true;
}

Abandonable::~Abandonable() {
  auto& v = vigilancia();
  std::unique_lock<std::mutex> l(v.mu);
  if (v.tomada) {
    // The watchdog is telling the server and ends the process: nothing here
    // may run on.
    l.unlock();
    for (;;) pause();
  }
  v.armada = false;
  v.avisar = nullptr;
  v.cancelada.store(false);
}

int Terminar(int estado) {
  if (HuboAbandonos()) {
    log::Escribir("terminado sin esperar al driver");
    (void)std::fflush(nullptr);
    _exit(estado);
  }
  auto& v = vigilancia();
  v.estadoDeSalida.store(estado);
  v.salidaHasta.store((std::chrono::steady_clock::now() + kGraciaDelDriver).time_since_epoch().count());
  return estado;
}

void CancelacionPendiente() { vigilancia().cancelada.store(true); }

}  // namespace sellomar::app
