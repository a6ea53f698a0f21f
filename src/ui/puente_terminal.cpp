// The terminal stand-in of the native bridge, for a Linux program without a
// display. The PIN prompt reads one line from the controlling terminal with
// echo off; notices are written to the terminal (or to standard error when
// there is none); batch progress is one line rewritten in place; the PIN-pad
// and token waits print their text and wait, and Escape or Ctrl-D cancels
// them. Every wait asks the caller's poll every few tens of milliseconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "comun/descriptor.h"
#include "comun/escape.h"
#include "comun/secreto.h"
#include "ui/puente_linux.h"

namespace {

using sellomar::EscribirTodo;

constexpr char kEscape = '\x1b';
constexpr char kFinDeEntrada = '\x04';  // Ctrl-D
// How often a wait asks its poll, in milliseconds.
constexpr int kIntervaloMs = 40;
// Signals whose default action would leave the terminal without echo: while
// our mode is on and the process has no handler of its own for them, they
// give the terminal back first and then act as they would have.
constexpr int kSenalesFatales[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCantidadFatales = sizeof(kSenalesFatales) / sizeof(kSenalesFatales[0]);

// The stand-in's whole state: what its signal handler needs to give the
// terminal back, and the progress line.
struct Estado {
  volatile sig_atomic_t fdTerminal = -1;
  struct termios original {};
  volatile sig_atomic_t suspendida = 0;  // a Ctrl-Z came while our mode was on
  int fdProgreso = -1;
  size_t columnasProgreso = 0;
};
Estado gEstado;

void devolverTerminal() {
  if (gEstado.fdTerminal >= 0) tcsetattr(gEstado.fdTerminal, TCSANOW, &gEstado.original);
}

// Ctrl-Z: the terminal back now; the wait notices, leaves its mode, stops the
// process and asks again once it continues.
extern "C" void alSuspender(int) {
  const int guardado = errno;
  devolverTerminal();
  gEstado.suspendida = 1;
  errno = guardado;
}

// A signal that ends the process: the terminal back, then its default action.
extern "C" void alTerminar(int senal) {
  devolverTerminal();
  struct sigaction porDefecto {};
  porDefecto.sa_handler = SIG_DFL;
  sigemptyset(&porDefecto.sa_mask);
  (void)sigaction(senal, &porDefecto, nullptr);
  (void)raise(senal);
}

std::string_view texto(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// What reaches the terminal of a text handed to the bridge: its control
// characters shown as escapes; line feeds kept only where `saltos`.
std::string visible(const char* s, bool saltos) { return sellomar::TextoVisible(texto(s), saltos); }

char* copiar(const char* datos, size_t n) {
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) std::abort();
  std::memcpy(p, datos, n);
  p[n] = '\0';
  return p;
}

// The terminal in a mode of our own for one prompt or wait, and the guard that
// gives it back: on Ctrl-Z, and before any signal that would end the process
// by its default action. A signal the process handles (the program's own) or
// ignores is left alone: the wait's poll answers for it. The destructor
// restores the terminal and the previous handlers.
class ModoTerminal {
 public:
  ModoTerminal(int fd, bool lineaEntera) : fd_(fd) {
    if (tcgetattr(fd, &original_) != 0) return;
    gEstado.original = original_;
    gEstado.suspendida = 0;
    gEstado.fdTerminal = fd;
    instalar(SIGTSTP, alSuspender, &anteriorSuspension_, &suspensionInstalada_);
    for (int i = 0; i < kCantidadFatales; ++i) {
      struct sigaction actual {};
      if (sigaction(kSenalesFatales[i], nullptr, &actual) != 0 || actual.sa_handler != SIG_DFL ||
          (actual.sa_flags & SA_SIGINFO) != 0) {
        continue;
      }
      instalar(kSenalesFatales[i], alTerminar, &anterioresFatales_[i], &fatalesInstaladas_[i]);
    }

    struct termios modo = original_;
    modo.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (lineaEntera) {
      modo.c_lflag |= ICANON;
    } else {
      // Each key as it is pressed, Ctrl-D included.
      modo.c_lflag &= ~static_cast<tcflag_t>(ICANON);
      modo.c_cc[VMIN] = 1;
      modo.c_cc[VTIME] = 0;
    }
    // Whatever was typed before (and shown) is discarded.
    listo_ = tcsetattr(fd, TCSAFLUSH, &modo) == 0;
  }

  ModoTerminal(const ModoTerminal&) = delete;
  ModoTerminal& operator=(const ModoTerminal&) = delete;

  ~ModoTerminal() {
    if (listo_) tcsetattr(fd_, TCSADRAIN, &original_);
    gEstado.fdTerminal = -1;
    if (suspensionInstalada_) sigaction(SIGTSTP, &anteriorSuspension_, nullptr);
    for (int i = 0; i < kCantidadFatales; ++i) {
      if (fatalesInstaladas_[i]) sigaction(kSenalesFatales[i], &anterioresFatales_[i], nullptr);
    }
  }

  bool Listo() const { return listo_; }

  // Waits until input is there or one poll interval passes. > 0 input, 0
  // nothing yet (time out or a signal), < 0 an error.
  int EsperarEntrada() const {
    pollfd espera{fd_, POLLIN, 0};
    const int r = poll(&espera, 1, kIntervaloMs);
    return r < 0 && errno == EINTR ? 0 : r;
  }

 private:
  // A signal the process ignores stays ignored. No SA_RESTART: the wait
  // returns at once.
  static void instalar(int senal, void (*manejador)(int), struct sigaction* anterior,
                       bool* instalado) {
    if (sigaction(senal, nullptr, anterior) != 0 || anterior->sa_handler == SIG_IGN) return;
    struct sigaction nueva {};
    nueva.sa_handler = manejador;
    sigemptyset(&nueva.sa_mask);
    nueva.sa_flags = 0;
    *instalado = sigaction(senal, &nueva, nullptr) == 0;
  }

  int fd_;
  struct termios original_ {};
  struct sigaction anteriorSuspension_ {};
  bool suspensionInstalada_ = false;
  struct sigaction anterioresFatales_[kCantidadFatales] {};
  bool fatalesInstaladas_[kCantidadFatales] = {};
  bool listo_ = false;
};

// After a wait that Ctrl-Z ended, with the terminal and the previous handler
// back: stops the process as the key would have; the caller asks again once
// it continues.
void suspender() {
  gEstado.suspendida = 0;
  (void)raise(SIGTSTP);
}

// What the poll says now; a null poll never ends a wait.
int preguntarSondeo(KyvSondeo sondeo, void* dato) {
  return sondeo != nullptr ? sondeo(dato) : KYV_ESPERAR;
}

enum class Lectura { Linea, Fin, Interrumpida, Suspendida, Error };

// One prompt on an open terminal, with echo off while the user types.
Lectura preguntar(int fd, const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato,
                  char* buf, size_t cap, size_t* largo) {
  *largo = 0;
  ModoTerminal modo(fd, /*lineaEntera=*/true);
  if (!modo.Listo()) return Lectura::Error;
  EscribirTodo(fd, visible(titulo, false));
  EscribirTodo(fd, "\n");
  EscribirTodo(fd, visible(mensaje, true));
  EscribirTodo(fd, "\n\nPIN del token: ");

  Lectura resultado = Lectura::Fin;
  bool excedido = false;
  for (;;) {
    if (preguntarSondeo(sondeo, dato) != KYV_ESPERAR) {
      resultado = Lectura::Interrumpida;
      break;
    }
    if (gEstado.suspendida != 0) {
      resultado = Lectura::Suspendida;
      break;
    }
    const int r = modo.EsperarEntrada();
    if (r == 0) continue;
    if (r < 0) {
      resultado = Lectura::Error;
      break;
    }
    char trozo[256];
    const ssize_t n = read(fd, trozo, sizeof trozo);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      resultado = Lectura::Error;
      break;
    }
    if (n == 0) {
      // End of input: cancels when nothing was typed, else ends the line.
      resultado = (*largo == 0 && !excedido) ? Lectura::Fin : Lectura::Linea;
      break;
    }
    const void* salto = std::memchr(trozo, '\n', static_cast<size_t>(n));
    const size_t util = salto != nullptr
                            ? static_cast<size_t>(static_cast<const char*>(salto) - trozo)
                            : static_cast<size_t>(n);
    // A longer line than the buffer keeps its beginning.
    const size_t cabe = util < cap - *largo ? util : cap - *largo;
    if (cabe < util) excedido = true;
    std::memcpy(buf + *largo, trozo, cabe);
    *largo += cabe;
    sellomar::BorrarMemoria(trozo, sizeof trozo);
    if (salto != nullptr) {
      resultado = Lectura::Linea;
      break;
    }
  }
  // Echo was off: the user's line break was not shown.
  EscribirTodo(fd, "\n");
  return resultado;
}

// A wait that Ctrl-Z ended: the caller stops the process and waits again.
constexpr int kSuspendida = -1;

// A wait for something outside the terminal (a PIN-pad reader, a token being
// plugged in): shows the texts, then asks the poll every few tens of
// milliseconds; on a terminal (fd not negative) Escape or Ctrl-D cancels.
// A KYV_FIN_* value, or kSuspendida.
int esperarUnaVez(int fd, const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  // The mode first: keys pressed once the text is shown are not discarded.
  ModoTerminal modo(fd, /*lineaEntera=*/false);
  const bool teclas = modo.Listo();  // without our mode keys cannot cancel
  const int destino = fd >= 0 ? fd : STDERR_FILENO;
  EscribirTodo(destino, visible(titulo, false));
  EscribirTodo(destino, "\n");
  EscribirTodo(destino, visible(mensaje, true));
  // Without a terminal nobody can cancel: the wait lasts until the poll ends it.
  EscribirTodo(destino, teclas ? "\n\nEscape o Ctrl-D: Cancelar\n" : "\n");
  for (;;) {
    const int r = preguntarSondeo(sondeo, dato);
    if (r == KYV_LISTO) return KYV_FIN_LISTO;
    if (r != KYV_ESPERAR) return KYV_FIN_INTERRUMPIDO;
    if (gEstado.suspendida != 0) return kSuspendida;
    if (!teclas) {
      usleep(kIntervaloMs * 1000);
      continue;
    }
    if (modo.EsperarEntrada() <= 0) continue;
    char tecla[64];
    const ssize_t n = read(fd, tecla, sizeof tecla);
    if (n < 0) continue;
    if (n == 0) return KYV_FIN_CANCELADO;
    for (ssize_t i = 0; i < n; ++i) {
      if (tecla[i] == kEscape || tecla[i] == kFinDeEntrada) return KYV_FIN_CANCELADO;
    }
  }
}

int esperar(int fd, const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  for (;;) {
    const int fin = esperarUnaVez(fd, titulo, mensaje, sondeo, dato);
    if (fin != kSuspendida) return fin;
    suspender();
  }
}

// Characters, not bytes: what a line of UTF-8 takes on the screen.
size_t columnas(std::string_view s) {
  size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

void escribirProgreso(const char* t) {
  const std::string linea = visible(t, false);
  std::string salida = "\r";
  salida += linea;
  const size_t ahora = columnas(linea);
  // A shorter line covers what is left of the previous one.
  if (ahora < gEstado.columnasProgreso) salida.append(gEstado.columnasProgreso - ahora, ' ');
  gEstado.columnasProgreso = ahora;
  EscribirTodo(gEstado.fdProgreso, salida);
}

// Writes a notice's texts to the terminal, or to standard error without one.
void escribirAviso(const char* titulo, const char* mensaje) {
  const int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int destino = fd >= 0 ? fd : STDERR_FILENO;
  EscribirTodo(destino, visible(titulo, false));
  EscribirTodo(destino, "\n");
  EscribirTodo(destino, visible(mensaje, true));
  EscribirTodo(destino, "\n");
  if (fd >= 0) close(fd);
}

}  // namespace

namespace sellomar::ui::terminal {

char* PedirPIN(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  if (preguntarSondeo(sondeo, dato) != KYV_ESPERAR) return nullptr;
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;  // no terminal to ask on: the prompt is cancelled

  char buf[1024];
  size_t largo = 0;
  char* respuesta = nullptr;
  for (;;) {
    const Lectura l = preguntar(fd, titulo, mensaje, sondeo, dato, buf, sizeof buf, &largo);
    if (l == Lectura::Suspendida) {
      sellomar::BorrarMemoria(buf, sizeof buf);
      suspender();
      continue;
    }
    if (l == Lectura::Linea && !(largo == 1 && buf[0] == kEscape)) {
      respuesta = copiar(buf, largo);
    }
    break;
  }
  sellomar::BorrarMemoria(buf, sizeof buf);
  close(fd);
  return respuesta;
}

// A notice on a terminal does not wait: the program goes on (and ends).
void Aviso(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo, void* dato) {
  (void)esError;
  (void)sondeo;
  (void)dato;
  escribirAviso(titulo, mensaje);
}

// Without a terminal the progress is only in the log.
void ProgresoAbrir(const char* titulo, const char* linea) {
  ProgresoCerrar();
  gEstado.fdProgreso = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (gEstado.fdProgreso < 0) return;
  EscribirTodo(gEstado.fdProgreso, visible(titulo, false));
  EscribirTodo(gEstado.fdProgreso, "\n");
  gEstado.columnasProgreso = 0;
  escribirProgreso(linea);
}

void ProgresoActualizar(const char* linea, double fraccion) {
  (void)fraccion;
  if (gEstado.fdProgreso >= 0) escribirProgreso(linea);
}

void ProgresoCerrar() {
  if (gEstado.fdProgreso < 0) return;
  EscribirTodo(gEstado.fdProgreso, "\n");
  close(gEstado.fdProgreso);
  gEstado.fdProgreso = -1;
}

int EsperarLectora(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int fin = esperar(fd, titulo, mensaje, sondeo, dato);
  if (fd >= 0) close(fd);
  return fin;
}

int EsperarToken(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  // Nobody would read what the program waits for, nor be able to cancel it.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return KYV_FIN_SIN_DIALOGO;
  const int fin = esperar(fd, titulo, mensaje, sondeo, dato);
  close(fd);
  return fin;
}

// The instruction is written once; the terminal keeps it on the screen.
void IndicacionAbrir(const char* titulo, const char* mensaje) { escribirAviso(titulo, mensaje); }

void IndicacionCerrar() {}

}  // namespace sellomar::ui::terminal
