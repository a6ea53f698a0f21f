// The native bridge outside macOS: a terminal stand-in. The PIN prompt reads
// one line from the controlling terminal with echo off; notices are written
// to the terminal (or to standard error when there is none).
#include <fcntl.h>
#include <poll.h>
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
#include "ui/puente.h"

namespace {

constexpr char kEscape = '\x1b';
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

enum class Lectura { Linea, Fin, Senal, Error };

// One prompt on an open terminal, with echo off while the user types. The
// terminal settings and the signal handlers are restored before returning.
Lectura preguntar(int fd, const char* titulo, const char* mensaje, char* buf, size_t cap,
                  size_t* largo) {
  *largo = 0;
  struct termios original;
  if (tcgetattr(fd, &original) != 0) return Lectura::Error;

  // Handlers that give the terminal back if a signal interrupts the prompt.
  // A signal the process ignores stays ignored.
  struct sigaction anteriores[kCantidadSenales];
  bool instalado[kCantidadSenales] = {};
  gOriginal = original;
  gSenal = 0;
  gFdTerminal = fd;
  for (int i = 0; i < kCantidadSenales; ++i) {
    if (sigaction(kSenales[i], nullptr, &anteriores[i]) != 0) continue;
    if (anteriores[i].sa_handler == SIG_IGN) continue;
    struct sigaction nueva {};
    nueva.sa_handler = alRecibirSenal;
    sigemptyset(&nueva.sa_mask);
    nueva.sa_flags = 0;  // no SA_RESTART: the read must return with EINTR
    instalado[i] = sigaction(kSenales[i], &nueva, nullptr) == 0;
  }
  // Those signals stay blocked except while waiting for input, so that none
  // slips in between checking for it and starting to wait.
  sigset_t bloqueadas, previas;
  sigemptyset(&bloqueadas);
  for (int i = 0; i < kCantidadSenales; ++i) {
    if (instalado[i]) sigaddset(&bloqueadas, kSenales[i]);
  }
  sigprocmask(SIG_BLOCK, &bloqueadas, &previas);

  struct termios sinEco = original;
  sinEco.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  sinEco.c_lflag |= ICANON;
  Lectura resultado = Lectura::Error;
  // Whatever was typed before the prompt (and shown) is discarded.
  if (tcsetattr(fd, TCSAFLUSH, &sinEco) == 0) {
    escribirTodo(fd, visible(titulo, false));
    escribirTodo(fd, "\n");
    escribirTodo(fd, visible(mensaje, true));
    escribirTodo(fd, "\n\nPIN del token: ");

    resultado = Lectura::Fin;
    bool excedido = false;
    while (gSenal == 0) {
      pollfd espera{fd, POLLIN, 0};
      if (ppoll(&espera, 1, nullptr, &previas) < 0) {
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
      const size_t util =
          salto != nullptr ? static_cast<size_t>(static_cast<const char*>(salto) - trozo)
                           : static_cast<size_t>(n);
      // A longer line than the buffer keeps its beginning.
      const size_t cabe = util < cap - *largo ? util : cap - *largo;
      if (cabe < util) excedido = true;
      std::memcpy(buf + *largo, trozo, cabe);
      *largo += cabe;
      explicit_bzero(trozo, sizeof trozo);
      if (salto != nullptr) {
        resultado = Lectura::Linea;
        break;
      }
    }
    if (gSenal != 0) resultado = Lectura::Senal;
    // Echo was off: the user's line break was not shown.
    escribirTodo(fd, "\n");
    tcsetattr(fd, TCSADRAIN, &original);
  }

  gFdTerminal = -1;
  for (int i = 0; i < kCantidadSenales; ++i) {
    if (instalado[i]) sigaction(kSenales[i], &anteriores[i], nullptr);
  }
  sigprocmask(SIG_SETMASK, &previas, nullptr);
  return resultado;
}

}  // namespace

extern "C" char* kyvPedirPIN(const char* titulo, const char* mensaje) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;  // no terminal to ask on: the prompt is cancelled

  char buf[1024];
  size_t largo = 0;
  char* respuesta = nullptr;
  for (;;) {
    const Lectura l = preguntar(fd, titulo, mensaje, buf, sizeof buf, &largo);
    if (l == Lectura::Senal) {
      explicit_bzero(buf, sizeof buf);
      const int senal = gSenal;
      gSenal = 0;
      // The terminal and the previous handlers are back: deliver the signal
      // as if the prompt had not been there.
      raise(senal);
      // A stop (Ctrl-Z) comes back here once the process continues: ask again.
      if (senal == SIGTSTP) continue;
      break;
    }
    if (l == Lectura::Linea && !(largo == 1 && buf[0] == kEscape)) {
      respuesta = copiar(buf, largo);
    }
    break;
  }
  explicit_bzero(buf, sizeof buf);
  close(fd);
  return respuesta;
}

extern "C" void kyvAviso(const char* titulo, const char* mensaje, int esError) {
  (void)esError;
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int destino = fd >= 0 ? fd : STDERR_FILENO;
  escribirTodo(destino, visible(titulo, false));
  escribirTodo(destino, "\n");
  escribirTodo(destino, visible(mensaje, true));
  escribirTodo(destino, "\n");
  if (fd >= 0) close(fd);
}

extern "C" char* kyvEsperarURI(double espera) {
  (void)espera;
  return nullptr;
}
