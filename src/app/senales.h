// SIGINT, SIGTERM, SIGHUP and SIGQUIT as a request to cancel the run: the
// handler only records which signal came; the run's value (Corrida) reads it
// and hands that one answer to everything that waits. A driver call that does not
// return while a cancel is pending is abandoned: see Abandonable.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "comun/error.h"

namespace sellomar::app {

// How long a driver call may go on once a cancel is pending.
inline constexpr std::chrono::milliseconds kGraciaDelDriver{2500};
// The exit status of a run that ended that way.
inline constexpr int kEstadoAbandonado = 0;

// Installed once by the entry point (without SA_RESTART, so that blocking
// calls return early), with the watchdog that abandons hung driver calls. A
// signal the process was started ignoring stays ignored.
void InstalarSenales();

// The signal received and not yet ignored; 0 when none. Read where the run's
// value is built (Corrida); everything else asks that value.
int SenalRecibida();

// A mark on the end of a run that a signal stopped: no notice waits for a
// click. The message is the user's cancel's.
extern const Error ErrSenal;  // "señal recibida"
// That end: ui::ErrCancelado marked ErrSenal.
Error finPorSenal();

// From now on the signals change nothing (once the signatures go out).
// Returns the signal received before, if any.
int IgnorarSenales();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT" (or "señal N").
std::string NombreDeSenal(int senal);

// Sleeps for `d`, or less when a signal arrives.
void DormirSalvoSenal(std::chrono::nanoseconds d);

// A stretch of the flow in which a driver call may hang on the flow's own
// thread (the login, the signatures; opening and closing the token run on
// threads of their own, see plazos.h). While it lives and a cancel is pending — a
// signal, or the user's cancel of a wait announced with CancelacionPendiente
// — for longer than kGraciaDelDriver, the watchdog (started by
// InstalarSenales) logs it, runs `avisar` on its own thread to tell the server
// what the flow's cancel would, and ends the process with kEstadoAbandonado;
// the token's session is left to the driver. The thread that made the value
// never goes on past its end once `avisar` started. One at a time.
class Abandonable {
 public:
  explicit Abandonable(std::function<void()> avisar);
  ~Abandonable();
  Abandonable(const Abandonable&) = delete;
  Abandonable& operator=(const Abandonable&) = delete;
};

// The process's end with `estado`, called by main with the entry point's
// status. When a driver call was abandoned (see plazos.h) the process ends
// here at once: nothing waits for the thread left in the driver and no exit
// handler unloads what it runs in. Otherwise the status is returned for main
// to return, and the watchdog ends the process with it if the exit handlers
// (a driver's own, at unload) take longer than kGraciaDelDriver.
int Terminar(int estado);

// The user cancelled while a driver call goes on (the reader's keypad wait):
// the grace starts now. Ends with the Abandonable that is alive.
void CancelacionPendiente();

}  // namespace sellomar::app
