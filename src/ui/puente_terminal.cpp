// The terminal stand-in of the native bridge, for a Linux program without a
// display. The PIN prompt reads one line from the controlling terminal with
// echo off; notices are written to the terminal (or to standard error when
// there is none); batch progress is one line rewritten in place; the PIN-pad
// wait prints its text and waits, and Escape or Ctrl-D cancels it.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "comun/escape.h"
#include "comun/secreto.h"
#include "ui/puente_linux.h"

namespace {

constexpr char kEscape = '\x1b';
constexpr char kFinDeEntrada = '\x04';  // Ctrl-D
constexpr int kIntervaloLectoraMs = 40;
constexpr int kSenales[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr int kCantidadSenales = sizeof(kSenales) / sizeof(kSenales[0]);

// What the signal handler needs to give the terminal back.
volatile sig_atomic_t gFdTerminal = -1;
struct termios gOriginal;
volatile sig_atomic_t gSenal = 0;

extern "C" void alRecibirSenal(int senal) {
  const int guardado = errno;
  if (gFdTerminal >= 0) tcsetattr(gFdTerminal, TCSANOW, &gOriginal);
  gSenal = senal;
  errno = guardado;
}

void escribirTodo(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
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

// The terminal in a mode of our own for one prompt or wait. While it lasts,
// the signals that would end or stop the process give the terminal back
// first, and they stay blocked except inside Esperar, so that none slips in
// between checking for one and starting to wait. The destructor restores the
// terminal, the previous handlers and the signal mask.
class ModoTerminal {
 public:
  ModoTerminal(int fd, bool lineaEntera) : fd_(fd) {
    if (tcgetattr(fd, &original_) != 0) return;
    // A signal the process ignores stays ignored.
    gOriginal = original_;
    gSenal = 0;
    gFdTerminal = fd;
    for (int i = 0; i < kCantidadSenales; ++i) {
      if (sigaction(kSenales[i], nullptr, &anteriores_[i]) != 0) continue;
      if (anteriores_[i].sa_handler == SIG_IGN) continue;
      struct sigaction nueva {};
      nueva.sa_handler = alRecibirSenal;
      sigemptyset(&nueva.sa_mask);
      nueva.sa_flags = 0;  // no SA_RESTART: the wait must return with EINTR
      instalado_[i] = sigaction(kSenales[i], &nueva, nullptr) == 0;
    }
    sigset_t bloqueadas;
    sigemptyset(&bloqueadas);
    for (int i = 0; i < kCantidadSenales; ++i) {
      if (instalado_[i]) sigaddset(&bloqueadas, kSenales[i]);
    }
    sigprocmask(SIG_BLOCK, &bloqueadas, &previas_);
    bloqueado_ = true;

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
    gFdTerminal = -1;
    for (int i = 0; i < kCantidadSenales; ++i) {
      if (instalado_[i]) sigaction(kSenales[i], &anteriores_[i], nullptr);
    }
    if (bloqueado_) sigprocmask(SIG_SETMASK, &previas_, nullptr);
  }

  bool Listo() const { return listo_; }

  // Waits until input is there, a signal arrives or `ms` milliseconds pass
  // (no limit when negative); the signals are unblocked only meanwhile.
  // ppoll's result: > 0 input, 0 time out, < 0 with errno set.
  int Esperar(int ms) {
    pollfd espera{fd_, POLLIN, 0};
    struct timespec limite {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return ppoll(&espera, 1, ms < 0 ? nullptr : &limite, &previas_);
  }

 private:
  int fd_;
  struct termios original_ {};
  struct sigaction anteriores_[kCantidadSenales] {};
  bool instalado_[kCantidadSenales] = {};
  sigset_t previas_{};
  bool bloqueado_ = false;
  bool listo_ = false;
};

// After a wait that a signal interrupted, with the terminal and the previous
// handlers back: delivers the signal as if the wait had not been there. True
// when it was a stop (Ctrl-Z) and the process has continued: wait again.
bool entregarSenal() {
  const int senal = gSenal;
  gSenal = 0;
  (void)raise(senal);
  return senal == SIGTSTP;
}

enum class Lectura { Linea, Fin, Senal, Error };

// One prompt on an open terminal, with echo off while the user types.
Lectura preguntar(int fd, const char* titulo, const char* mensaje, char* buf, size_t cap,
                  size_t* largo) {
  *largo = 0;
  ModoTerminal modo(fd, /*lineaEntera=*/true);
  if (!modo.Listo()) return Lectura::Error;
  escribirTodo(fd, visible(titulo, false));
  escribirTodo(fd, "\n");
  escribirTodo(fd, visible(mensaje, true));
  escribirTodo(fd, "\n\nPIN del token: ");

  Lectura resultado = Lectura::Fin;
  bool excedido = false;
  while (gSenal == 0) {
    if (modo.Esperar(-1) < 0) {
      if (errno == EINTR) continue;
      resultado = Lectura::Error;
      break;
    }
    char trozo[256];
    const ssize_t n = read(fd, trozo, sizeof trozo);
    if (n < 0) {
      if (errno == EINTR) continue;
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
  if (gSenal != 0) resultado = Lectura::Senal;
  // Echo was off: the user's line break was not shown.
  escribirTodo(fd, "\n");
  return resultado;
}

enum class FinEspera { Lista, Cancelada, Senal };

// The PIN-pad wait: shows the texts, then asks `listo` every few tens of
// milliseconds; on a terminal (fd not negative) Escape or Ctrl-D cancels.
FinEspera esperarLectora(int fd, const char* titulo, const char* mensaje, int (*listo)(void*),
                         void* dato) {
  // The mode first: keys pressed once the text is shown are not discarded.
  ModoTerminal modo(fd, /*lineaEntera=*/false);
  const bool teclas = modo.Listo();  // without our mode keys cannot cancel
  const int destino = fd >= 0 ? fd : STDERR_FILENO;
  escribirTodo(destino, visible(titulo, false));
  escribirTodo(destino, "\n");
  escribirTodo(destino, visible(mensaje, true));
  // Without a terminal nobody can cancel: the wait lasts until the reader ends.
  escribirTodo(destino, teclas ? "\n\nEscape o Ctrl-D: Cancelar\n" : "\n");
  for (;;) {
    if (listo(dato) != 0) return FinEspera::Lista;
    if (gSenal != 0) return FinEspera::Senal;
    if (!teclas) {
      usleep(kIntervaloLectoraMs * 1000);
      continue;
    }
    const int r = modo.Esperar(kIntervaloLectoraMs);
    if (r <= 0) continue;  // time out, or a signal seen at the top
    char tecla[64];
    const ssize_t n = read(fd, tecla, sizeof tecla);
    if (n == 0) return FinEspera::Cancelada;
    for (ssize_t i = 0; i < n; ++i) {
      if (tecla[i] == kEscape || tecla[i] == kFinDeEntrada) return FinEspera::Cancelada;
    }
  }
}

// The progress line, rewritten in place.
int gFdProgreso = -1;
size_t gColumnasProgreso = 0;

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
  if (ahora < gColumnasProgreso) salida.append(gColumnasProgreso - ahora, ' ');
  gColumnasProgreso = ahora;
  escribirTodo(gFdProgreso, salida);
}

}  // namespace

namespace sellomar::ui::terminal {

char* PedirPIN(const char* titulo, const char* mensaje) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;  // no terminal to ask on: the prompt is cancelled

  char buf[1024];
  size_t largo = 0;
  char* respuesta = nullptr;
  for (;;) {
    const Lectura l = preguntar(fd, titulo, mensaje, buf, sizeof buf, &largo);
    if (l == Lectura::Senal) {
      sellomar::BorrarMemoria(buf, sizeof buf);
      if (entregarSenal()) continue;
      break;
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

void Aviso(const char* titulo, const char* mensaje, int esError) {
  (void)esError;
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int destino = fd >= 0 ? fd : STDERR_FILENO;
  escribirTodo(destino, visible(titulo, false));
  escribirTodo(destino, "\n");
  escribirTodo(destino, visible(mensaje, true));
  escribirTodo(destino, "\n");
  if (fd >= 0) close(fd);
}

// Without a terminal the progress is only in the log.
void ProgresoAbrir(const char* titulo, const char* linea) {
  ProgresoCerrar();
  gFdProgreso = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (gFdProgreso < 0) return;
  escribirTodo(gFdProgreso, visible(titulo, false));
  escribirTodo(gFdProgreso, "\n");
  gColumnasProgreso = 0;
  escribirProgreso(linea);
}

void ProgresoActualizar(const char* linea, double fraccion) {
  (void)fraccion;
  if (gFdProgreso >= 0) escribirProgreso(linea);
}

void ProgresoCerrar() {
  if (gFdProgreso < 0) return;
  escribirTodo(gFdProgreso, "\n");
  close(gFdProgreso);
  gFdProgreso = -1;
}

int EsperarLectora(const char* titulo, const char* mensaje, int (*listo)(void*), void* dato) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  FinEspera fin;
  for (;;) {
    fin = esperarLectora(fd, titulo, mensaje, listo, dato);
    if (fin == FinEspera::Senal && entregarSenal()) continue;
    break;
  }
  if (fd >= 0) close(fd);
  return fin == FinEspera::Lista ? 1 : 0;
}

}  // namespace sellomar::ui::terminal
