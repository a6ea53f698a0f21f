// The terminal stand-in of the native bridge, driven through a pseudo-terminal
// as a person at the keyboard would.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "ui/puente.h"

namespace {

// These tests play the terminal stand-in, also where a display is at hand.
const bool kTerminalForzada = setenv("SELLOMAR_TERMINAL", "1", 1) == 0;

constexpr const char* kTitulo = "Sellomar — Firma digital con token físico";
constexpr const char* kTexto = "TOKEN DETECTADO\nToken de Prueba";
constexpr const char* kPrompt = "PIN del token: ";

// What the child reported after its call of kyvPedirPIN.
struct Informe {
  bool nulo = true;
  bool ecoDespues = false;  // ECHO set on the terminal after the call
  bool manejadorPropio = false;  // the child's own SIGINT handler ran and is back in place
  std::string respuesta;
};

volatile sig_atomic_t gSigintRecibido = 0;
extern "C" void manejadorDelHijo(int) { gSigintRecibido = 1; }
// The child's answer to the prompt's poll, as the program's: a signal
// received interrupts.
int interrumpir(void*) { return gSigintRecibido != 0 ? KYV_INTERRUMPIDO : KYV_ESPERAR; }

void escribirTodo(int fd, const std::string& s) {
  size_t hecho = 0;
  while (hecho < s.size()) {
    const ssize_t n = write(fd, s.data() + hecho, s.size() - hecho);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    hecho += static_cast<size_t>(n);
  }
}

// The parent's side of the pseudo-terminal.
class Terminal {
 public:
  Terminal(int maestro, pid_t hijo) : maestro_(maestro), hijo_(hijo) {}

  // Reads until `texto` appears for the `vez`-th time; false on timeout (a
  // cap far above what a loaded machine needs).
  bool Esperar(const std::string& texto, int vez = 1,
               std::chrono::milliseconds limite = std::chrono::seconds(300),
               const std::function<void()>& entretanto = {}) {
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (Contar(texto) < vez) {
      if (std::chrono::steady_clock::now() > fin) return false;
      if (entretanto) entretanto();
      if (!Leer(100)) return Contar(texto) >= vez;
    }
    return true;
  }

  void Teclear(const std::string& s) { escribirTodo(maestro_, s); }

  // Everything the terminal showed until the child closed it.
  void Agotar() {
    while (Leer(5000)) {
    }
  }

  const std::string& Pantalla() const { return pantalla_; }
  pid_t Hijo() const { return hijo_; }

 private:
  int Contar(const std::string& t) const {
    int n = 0;
    for (size_t p = pantalla_.find(t); p != std::string::npos; p = pantalla_.find(t, p + t.size())) ++n;
    return n;
  }
  // False once the other side is closed (or after `ms` without anything).
  bool Leer(int ms) {
    pollfd p{maestro_, POLLIN, 0};
    const int r = poll(&p, 1, ms);
    if (r <= 0) return r == 0 && ms < 1000;  // short waits keep going
    char buf[512];
    const ssize_t n = read(maestro_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: the child closed the terminal
    pantalla_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int maestro_;
  pid_t hijo_;
  std::string pantalla_;
};

// Waits for the child to end; a child still running after 300 s (far above
// what a loaded machine needs) is killed.
bool EsperarFin(pid_t hijo, int* estado) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    const pid_t r = waitpid(hijo, estado, WNOHANG);
    if (r == hijo) return true;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() > fin) {
      kill(hijo, SIGKILL);
      waitpid(hijo, estado, 0);
      return false;
    }
    usleep(5000);
  }
}

struct Corrida {
  Informe informe;
  std::string pantalla;
  int estado = 0;
};

// A child with the pseudo-terminal as its controlling terminal calls
// kyvPedirPIN; `guion` plays the user.
// `alFinal` sees the master side after the child has ended; a child that
// dies makes no report.
Corrida PedirEnTerminal(const std::function<void(Terminal&)>& guion, bool manejadorSigint = false,
                        const std::function<void(int maestro)>& alFinal = {}) {
  int tubo[2];
  EXPECT_EQ(pipe(tubo), 0);
  int maestro = -1;
  const pid_t hijo = forkpty(&maestro, nullptr, nullptr, nullptr);
  if (hijo == 0) {
    close(tubo[0]);
    if (manejadorSigint) {
      struct sigaction sa {};
      sa.sa_handler = manejadorDelHijo;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, nullptr);
    }
    char* r = kyvPedirPIN(kTitulo, kTexto, interrumpir, nullptr);
    struct termios t {};
    tcgetattr(STDIN_FILENO, &t);
    std::string informe;
    informe += r == nullptr ? '1' : '0';
    informe += (t.c_lflag & ECHO) ? '1' : '0';
    struct sigaction actual {};
    sigaction(SIGINT, nullptr, &actual);
    informe += (gSigintRecibido && actual.sa_handler == manejadorDelHijo) ? '1' : '0';
    if (r != nullptr) informe += r;
    escribirTodo(tubo[1], informe);
    std::free(r);
    _exit(0);
  }
  close(tubo[1]);
  Corrida c;
  if (hijo < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    close(tubo[0]);
    return c;
  }
  Terminal t(maestro, hijo);
  guion(t);
  t.Agotar();
  if (!EsperarFin(hijo, &c.estado)) ADD_FAILURE() << "el hijo no terminó; pantalla: " << t.Pantalla();
  std::string informe;
  char buf[256];
  for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;) informe.append(buf, static_cast<size_t>(n));
  close(tubo[0]);
  if (alFinal) alFinal(maestro);
  close(maestro);
  c.pantalla = t.Pantalla();
  if (alFinal && WIFSIGNALED(c.estado)) return c;
  if (informe.size() >= 3) {
    c.informe.nulo = informe[0] == '1';
    c.informe.ecoDespues = informe[1] == '1';
    c.informe.manejadorPropio = informe[2] == '1';
    c.informe.respuesta = informe.substr(3);
  } else {
    ADD_FAILURE() << "el hijo no informó; pantalla: " << c.pantalla;
  }
  return c;
}

// Waits for the prompt and types `tecleo`.
std::function<void(Terminal&)> Responder(const std::string& tecleo) {
  return [tecleo](Terminal& t) {
    ASSERT_TRUE(t.Esperar(kPrompt)) << t.Pantalla();
    t.Teclear(tecleo);
  };
}

TEST(PuenteLinux, PINTecleadoSinEco) {
  const Corrida c = PedirEnTerminal(Responder("271828\n"));
  EXPECT_FALSE(c.informe.nulo);
  EXPECT_EQ(c.informe.respuesta, "271828");
  EXPECT_TRUE(c.informe.ecoDespues);
  EXPECT_NE(c.pantalla.find(kTitulo), std::string::npos) << c.pantalla;
  EXPECT_NE(c.pantalla.find("TOKEN DETECTADO\r\nToken de Prueba"), std::string::npos) << c.pantalla;
  EXPECT_EQ(c.pantalla.find("271828"), std::string::npos) << c.pantalla;
  EXPECT_TRUE(WIFEXITED(c.estado) && WEXITSTATUS(c.estado) == 0);
}

TEST(PuenteLinux, RespuestasDelUsuario) {
  struct Caso {
    const char* nombre;
    std::string tecleo;
    std::optional<std::string> esperado;
  };
  const Caso casos[] = {
      {"línea vacía", "\n", std::string()},
      {"no ASCII", "ñandú 1\n", std::string("ñandú 1")},
      {"Ctrl-D al empezar", "\x04", std::nullopt},
      {"solo Escape", "\x1b\n", std::nullopt},
      {"Escape con más texto no cancela", "\x1b" "12\n", std::string("\x1b" "12")},
      {"Ctrl-D a mitad de línea y otro", "12\x04\x04", std::string("12")},
  };
  for (const auto& caso : casos) {
    const Corrida c = PedirEnTerminal(Responder(caso.tecleo));
    EXPECT_EQ(c.informe.nulo, !caso.esperado.has_value()) << caso.nombre;
    if (caso.esperado) {
      EXPECT_EQ(c.informe.respuesta, *caso.esperado) << caso.nombre;
    }
    EXPECT_TRUE(c.informe.ecoDespues) << caso.nombre;
    if (caso.esperado && !caso.esperado->empty()) {
      EXPECT_EQ(c.pantalla.find(*caso.esperado), std::string::npos) << caso.nombre << c.pantalla;
    }
  }
}

TEST(PuenteLinux, UnaSenalDevuelveLaTerminalYLlegaAlManejadorAnterior) {
  const Corrida c = PedirEnTerminal(
      [](Terminal& t) {
        ASSERT_TRUE(t.Esperar(kPrompt)) << t.Pantalla();
        t.Teclear("12");
        kill(t.Hijo(), SIGINT);
      },
      /*manejadorSigint=*/true);
  EXPECT_TRUE(c.informe.nulo);
  EXPECT_TRUE(c.informe.ecoDespues);
  EXPECT_TRUE(c.informe.manejadorPropio);
}

TEST(PuenteLinux, SinManejadorLaSenalTerminaElProcesoConElEcoDevuelto) {
  bool eco = false;
  const Corrida c = PedirEnTerminal(
      [](Terminal& t) {
        ASSERT_TRUE(t.Esperar(kPrompt)) << t.Pantalla();
        t.Teclear("12");
        kill(t.Hijo(), SIGTERM);
      },
      false,
      [&eco](int maestro) {
        // The terminal the dead child left behind, seen from its other side.
        const int esclavo = open(ptsname(maestro), O_RDWR | O_NOCTTY);
        ASSERT_GE(esclavo, 0) << std::strerror(errno);
        struct termios t {};
        ASSERT_EQ(tcgetattr(esclavo, &t), 0);
        eco = (t.c_lflag & ECHO) != 0;
        close(esclavo);
      });
  EXPECT_TRUE(eco);
  EXPECT_TRUE(WIFSIGNALED(c.estado));
  if (WIFSIGNALED(c.estado)) {
    EXPECT_EQ(WTERMSIG(c.estado), SIGTERM);
  }
}

TEST(PuenteLinux, TrasUnaSuspensionVuelveAPreguntar) {
  const Corrida c = PedirEnTerminal([](Terminal& t) {
    ASSERT_TRUE(t.Esperar(kPrompt)) << t.Pantalla();
    kill(t.Hijo(), SIGTSTP);
    // If the stop really stopped the child, let it continue.
    const bool otraVez = t.Esperar(kPrompt, 2, std::chrono::seconds(300), [&t] {
      int estado = 0;
      if (waitpid(t.Hijo(), &estado, WNOHANG | WUNTRACED) > 0 && WIFSTOPPED(estado)) {
        kill(t.Hijo(), SIGCONT);
      }
    });
    ASSERT_TRUE(otraVez) << t.Pantalla();
    t.Teclear("4321\n");
  });
  EXPECT_FALSE(c.informe.nulo);
  EXPECT_EQ(c.informe.respuesta, "4321");
  EXPECT_TRUE(c.informe.ecoDespues);
  EXPECT_EQ(c.pantalla.find("4321"), std::string::npos);
}

// A child in a session of its own has no controlling terminal.
TEST(PuenteLinux, SinTerminalCancelaYElAvisoVaAErrorEstandar) {
  int tubo[2];
  ASSERT_EQ(pipe(tubo), 0);
  const pid_t hijo = fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    close(tubo[0]);
    dup2(tubo[1], STDERR_FILENO);
    if (setsid() < 0) _exit(3);
    char* r = kyvPedirPIN("t", "m", nullptr, nullptr);
    kyvAviso("Error al firmar", "falló algo", 1, nullptr, nullptr);
    char* link = kyvEsperarURI(0.01);
    _exit(r == nullptr && link == nullptr ? 0 : 1);
  }
  close(tubo[1]);
  std::string salida;
  char buf[256];
  for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;) salida.append(buf, static_cast<size_t>(n));
  close(tubo[0]);
  int estado = 0;
  waitpid(hijo, &estado, 0);
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 0);
  EXPECT_EQ(salida, "Error al firmar\nfalló algo\n");
}

// Whatever a notice carries, what is written holds no control character but
// the message's line feeds: escapes, C1 controls and bidi controls show as
// escapes, and the title stays on one line.
TEST(PuenteLinux, UnAvisoNoEscribeBytesDeControl) {
  int tubo[2];
  ASSERT_EQ(pipe(tubo), 0);
  const pid_t hijo = fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    close(tubo[0]);
    dup2(tubo[1], STDERR_FILENO);
    if (setsid() < 0) _exit(3);
    kyvAviso("Error al firmar\x1b]0;otro\x07\n", "id \x1b[2J\x1b[H\nFirma\r\xc2\x9b" "1A\u202e", 1,
             nullptr, nullptr);
    _exit(0);
  }
  close(tubo[1]);
  std::string salida;
  char buf[256];
  for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;) salida.append(buf, static_cast<size_t>(n));
  close(tubo[0]);
  int estado = 0;
  waitpid(hijo, &estado, 0);
  EXPECT_EQ(salida,
            "Error al firmar\\x1b]0;otro\\x07\\x0a\n"
            "id \\x1b[2J\\x1b[H\nFirma\\x0d\\u009b1A\\u202e\n");
}

TEST(PuenteLinux, AvisoEnLaTerminalNoEspera) {
  int maestro = -1;
  const pid_t hijo = forkpty(&maestro, nullptr, nullptr, nullptr);
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    kyvAviso("Sellomar", "Sellomar 1.8.0 está instalado y listo.", 0, nullptr, nullptr);
    _exit(0);
  }
  Terminal t(maestro, hijo);
  t.Agotar();
  int estado = 0;
  EXPECT_TRUE(EsperarFin(hijo, &estado));
  close(maestro);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
  EXPECT_NE(t.Pantalla().find("Sellomar\r\nSellomar 1.8.0 está instalado y listo."), std::string::npos)
      << t.Pantalla();
}

// A child with the pseudo-terminal as its controlling terminal runs `hijo`,
// whose result goes back through a pipe; `guion` plays the user and gets a
// descriptor whose writes the child can read (its "reader is done" signal).
struct CorridaSimple {
  std::string resultado;
  std::string pantalla;
  int estado = 0;
};

CorridaSimple EnTerminal(const std::function<std::string(int aviso)>& hijo,
                         const std::function<void(Terminal&, int aviso)>& guion) {
  int tubo[2], aviso[2];
  EXPECT_EQ(pipe(tubo), 0);
  EXPECT_EQ(pipe(aviso), 0);
  int maestro = -1;
  const pid_t pid = forkpty(&maestro, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(tubo[0]);
    close(aviso[1]);
    escribirTodo(tubo[1], hijo(aviso[0]));
    _exit(0);
  }
  close(tubo[1]);
  close(aviso[0]);
  CorridaSimple c;
  Terminal t(maestro, pid);
  guion(t, aviso[1]);
  t.Agotar();
  if (!EsperarFin(pid, &c.estado)) {
    ADD_FAILURE() << "el hijo no terminó; pantalla: " << t.Pantalla();
  }
  char buf[256];
  for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;) {
    c.resultado.append(buf, static_cast<size_t>(n));
  }
  close(tubo[0]);
  close(aviso[1]);
  close(maestro);
  c.pantalla = t.Pantalla();
  return c;
}

TEST(PuenteLinux, ProgresoEsUnaLineaQueSeReescribe) {
  const CorridaSimple c = EnTerminal(
      [](int) {
        kyvProgresoAbrir("Sellomar — Firma en tanda", "Firmando 1 de 12…");
        kyvProgresoActualizar("Firmando 1 de 12…", 0);
        kyvProgresoActualizar("Firmando 10 de 12…", 0.75);
        kyvProgresoActualizar("Firmando 9 de 12…", 0.66);  // shorter: the rest is blanked
        kyvProgresoCerrar();
        kyvProgresoCerrar();  // a second close writes nothing
        kyvProgresoActualizar("Firmando 11 de 12…", 0.9);  // nor an update once closed
        return std::string("ok");
      },
      [](Terminal&, int) {});
  EXPECT_EQ(c.resultado, "ok");
  EXPECT_EQ(c.pantalla,
            "Sellomar — Firma en tanda\r\n\rFirmando 1 de 12…\rFirmando 1 de 12…"
            "\rFirmando 10 de 12…\rFirmando 9 de 12… \r\n");
}

// The reader is done once the test writes to the child's pipe.
int lectoraLista(void* dato) {
  pollfd p{*static_cast<int*>(dato), POLLIN, 0};
  return poll(&p, 1, 0) > 0 ? 1 : 0;
}

TEST(PuenteLinux, EsperaDeLaLectora) {
  struct Caso {
    const char* nombre;
    std::string tecleo;  // typed while the reader works
    bool lista;          // then the reader finishes
    const char* resultado;
  };
  const Caso casos[] = {
      {"la lectora termina", "", true, "1"},
      {"otras teclas no cancelan", "12\n", true, "1"},
      {"Escape cancela", "\x1b", false, "0"},
      {"Ctrl-D cancela", "\x04", false, "0"},
  };
  for (const auto& caso : casos) {
    const CorridaSimple c = EnTerminal(
        [](int aviso) {
          const int r = kyvEsperarLectora("Sellomar — Lectora", "Escribí el PIN en la lectora.",
                                          lectoraLista, &aviso);
          struct termios t {};
          tcgetattr(STDIN_FILENO, &t);
          return std::to_string(r) + ((t.c_lflag & ECHO) && (t.c_lflag & ICANON) ? "" : " sin eco");
        },
        [&caso](Terminal& t, int aviso) {
          ASSERT_TRUE(t.Esperar("Escape o Ctrl-D: Cancelar")) << t.Pantalla();
          t.Teclear(caso.tecleo);
          if (caso.lista) {
            usleep(100 * 1000);
            escribirTodo(aviso, "x");
          }
        });
    EXPECT_EQ(c.resultado, caso.resultado) << caso.nombre;
    EXPECT_NE(c.pantalla.find("Sellomar — Lectora\r\nEscribí el PIN en la lectora."),
              std::string::npos)
        << caso.nombre << c.pantalla;
  }
}

}  // namespace

namespace {

// The child's poll for the token wait: what the test wrote to its pipe, "l"
// ready and "i" interrupted (the program's signal flag).
int sondeoDelToken(void* dato) {
  pollfd p{*static_cast<int*>(dato), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return KYV_ESPERAR;
  char c = 0;
  if (read(p.fd, &c, 1) != 1) return KYV_ESPERAR;
  return c == 'i' ? KYV_INTERRUMPIDO : KYV_LISTO;
}

TEST(PuenteLinux, EsperaDelToken) {
  struct Caso {
    const char* nombre;
    std::string tecleo;  // typed while waiting
    const char* aviso;   // then written to the child's poll, or nullptr
    const char* resultado;
  };
  const Caso casos[] = {
      {"el token aparece", "", "l", "1"},
      {"Escape cancela", "\x1b", nullptr, "0"},
      {"una señal interrumpe", "", "i", "2"},
  };
  for (const auto& caso : casos) {
    const CorridaSimple c = EnTerminal(
        [](int aviso) {
          const int r = kyvEsperarToken("Sellomar — Conectá el token", "Conectá el token…",
                                        sondeoDelToken, &aviso);
          struct termios t {};
          tcgetattr(STDIN_FILENO, &t);
          return std::to_string(r) + ((t.c_lflag & ECHO) && (t.c_lflag & ICANON) ? "" : " sin eco");
        },
        [&caso](Terminal& t, int aviso) {
          ASSERT_TRUE(t.Esperar("Escape o Ctrl-D: Cancelar")) << t.Pantalla();
          t.Teclear(caso.tecleo);
          if (caso.aviso != nullptr) {
            usleep(100 * 1000);
            escribirTodo(aviso, caso.aviso);
          }
        });
    EXPECT_EQ(c.resultado, caso.resultado) << caso.nombre;
    EXPECT_NE(c.pantalla.find("Sellomar — Conectá el token\r\nConectá el token…"),
              std::string::npos)
        << caso.nombre << c.pantalla;
  }
}

// Without a terminal nobody would see what the program waits for: the wait
// does not start and its poll is not asked.
TEST(PuenteLinux, SinTerminalNoSeEsperaElToken) {
  const pid_t hijo = fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    if (setsid() < 0) _exit(3);
    int consultas = 0;
    const int r = kyvEsperarToken(
        "t", "m", [](void* d) { return ++*static_cast<int*>(d), KYV_LISTO; }, &consultas);
    _exit(r == KYV_FIN_SIN_DIALOGO && consultas == 0 ? 0 : 1);
  }
  int estado = 0;
  ASSERT_TRUE(EsperarFin(hijo, &estado));
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
}

}  // namespace
