// Work that may get stuck inside a driver, and the time the run gives it.
//
// A call into a PKCS#11 driver cannot be cancelled: a driver that never
// answers keeps the thread that called it. So such work runs on a thread of
// its own (a Tarea) and whoever needs its result waits with a deadline; when
// the deadline passes, the work is abandoned — its thread goes on alone, the
// log names the driver and the call it was in, and the process later ends
// without waiting for it (see senales.h, Terminar).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pkcs11/token.h"

namespace sellomar::app {

// Closing a token (logout, session, finalize, unload): a real driver takes a
// few milliseconds; past this the run ends without it.
inline constexpr std::chrono::milliseconds kPlazoDelCierre{2000};
// A watcher of the drivers that was told to stop looks again within 100 ms;
// past this it is stuck in a driver.
inline constexpr std::chrono::milliseconds kPlazoDeLaVigia{1000};
// After a signal, every cancel the run still owes the server shares this.
inline constexpr std::chrono::milliseconds kPresupuestoDeCancelacion{4000};

// A driver call was abandoned: the process must end without waiting for its
// thread (nor run the exit handlers that would unload what it runs in).
void AnotarAbandono();
bool HuboAbandonos();

// "el driver libx.so no respondió a C_Logout en 2 s" (the file name of the
// driver; "un driver" when not known, and "a una llamada" when no call was
// under way, i.e. the work itself was slow between calls).
std::string NoRespondio(const pkcs11::Seguimiento::Llamada& llamada,
                        std::chrono::milliseconds plazo);
// The same with the driver's full path, for the log.
std::string NoRespondioEnElLog(const pkcs11::Seguimiento::Llamada& llamada,
                               std::chrono::milliseconds plazo);

// One piece of work on its own thread, whose driver calls are followed. It
// writes no log line of its own: what it noticed comes back in its result.
template <class T>
class Tarea {
 public:
  using Reloj = std::chrono::steady_clock;

  explicit Tarea(std::function<T()> trabajo) : estado_(std::make_shared<Estado>()) {
    auto e = estado_;
    auto correr = [e, trabajo = std::move(trabajo)]() mutable {
      pkcs11::SeguirEnEsteHilo(e->seguimiento);
      T r = trabajo();
      pkcs11::SeguirEnEsteHilo(nullptr);
      std::function<void(T)> soltar;
      std::optional<T> suelto;
      {
        const std::lock_guard<std::mutex> l(e->mu);
        if (e->abandonada) {
          soltar = std::move(e->soltar);
          suelto.emplace(std::move(r));
        } else {
          e->resultado.emplace(std::move(r));
        }
        e->lista = true;
      }
      e->cv.notify_all();
      // Nobody waits for it any more: what it got is let go here.
      if (soltar && suelto) soltar(std::move(*suelto));
    };
    try {
      hilo_ = std::thread(correr);
    } catch (const std::system_error&) {
      correr();  // no thread to be had: the work runs here, unbounded
    }
  }
  // Unfinished work is abandoned (its result dropped on its own thread).
  ~Tarea() {
    if (hilo_.joinable() && !Lista()) {
      (void)Dejar({});
    } else if (hilo_.joinable()) {
      hilo_.join();
    }
  }
  Tarea(const Tarea&) = delete;
  Tarea& operator=(const Tarea&) = delete;

  bool Lista() const {
    const std::lock_guard<std::mutex> l(estado_->mu);
    return estado_->lista;
  }

  // Waits until the work ends, `hasta` passes or `cortar` answers true
  // (asked every few tens of milliseconds). True when the work ended.
  bool Esperar(Reloj::time_point hasta, const std::function<bool()>& cortar = {}) {
    std::unique_lock<std::mutex> l(estado_->mu);
    for (;;) {
      if (estado_->lista) return true;
      const auto ahora = Reloj::now();
      if (ahora >= hasta || (cortar && cortar())) return false;
      const auto tramo = std::min<Reloj::duration>(hasta - ahora, std::chrono::milliseconds(20));
      estado_->cv.wait_for(l, tramo);
    }
  }

  // Once the work ended: its result.
  T Tomar() {
    if (hilo_.joinable()) hilo_.join();
    return std::move(*estado_->resultado);
  }

  // Stops waiting. Returns the driver call under way; `soltar` gets the result
  // on the work's thread if the work ever ends.
  pkcs11::Seguimiento::Llamada Dejar(std::function<void(T)> soltar) {
    std::unique_lock<std::mutex> l(estado_->mu);
    if (estado_->lista) {
      // It ended meanwhile: nothing is left behind.
      l.unlock();
      if (hilo_.joinable()) hilo_.join();
      if (soltar && estado_->resultado) soltar(std::move(*estado_->resultado));
      estado_->resultado.reset();
      return {};
    }
    estado_->abandonada = true;
    estado_->soltar = std::move(soltar);
    l.unlock();
    if (hilo_.joinable()) hilo_.detach();
    AnotarAbandono();
    return estado_->seguimiento->EnCurso();
  }

 private:
  struct Estado {
    std::mutex mu;
    std::condition_variable cv;
    bool lista = false;
    bool abandonada = false;
    std::optional<T> resultado;
    std::function<void(T)> soltar;
    std::shared_ptr<pkcs11::Seguimiento> seguimiento = std::make_shared<pkcs11::Seguimiento>();
  };
  std::shared_ptr<Estado> estado_;
  std::thread hilo_;
};

// Closes the token on a thread of its own and waits for it up to `plazo`;
// a driver that does not answer is left with the token (logged, naming the
// driver and the call). True when it closed in time.
bool CerrarConPlazo(std::unique_ptr<pkcs11::Token> token,
                    std::chrono::milliseconds plazo = kPlazoDelCierre);

}  // namespace sellomar::app
