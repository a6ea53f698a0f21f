// Runs a program inside a pseudo-terminal and answers its prompts, as a person
// at the keyboard would. Used by the unattended demo and the end-to-end tests.
//
//   en_terminal [--limite SEGUNDOS] [--responder PROMPT RESPUESTA]...
//               [--senal TEXTO SENAL] [--senal-archivo RUTA TEXTO SENAL] -- programa args...
//
// Each --responder pair is used once, in order: when PROMPT appears in the
// output, RESPUESTA and a line break are typed. A RESPUESTA of "^D" types
// end-of-input, "^[" types Escape and "^C" the interrupt key (no line break).
// --senal sends SENAL (INT, TERM, HUP or a number) to the program once TEXTO
// appears in its output after the prompts answered so far; --senal-archivo
// once TEXTO appears in the file RUTA (a log, say). Each is used once.
// Everything the program prints is copied to standard output. The exit status
// is the program's. The program is told to talk through the terminal
// (SELLOMAR_TERMINAL=1) even where a display is at hand.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Senal {
  std::string archivo;  // empty: the program's output
  std::string texto;
  int numero = 0;
  bool enviada = false;
};

int numeroDeSenal(const std::string& s) {
  if (s == "INT") return SIGINT;
  if (s == "TERM") return SIGTERM;
  if (s == "HUP") return SIGHUP;
  return std::atoi(s.c_str());
}

std::string leer(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> respuestas;
  std::vector<Senal> senales;
  int limite = 120;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--limite" && i + 1 < argc) {
      limite = std::atoi(argv[++i]);
    } else if (a == "--senal" && i + 2 < argc) {
      senales.push_back({"", argv[i + 1], numeroDeSenal(argv[i + 2])});
      i += 2;
    } else if (a == "--senal-archivo" && i + 3 < argc) {
      senales.push_back({argv[i + 1], argv[i + 2], numeroDeSenal(argv[i + 3])});
      i += 3;
    } else if (a == "--responder" && i + 2 < argc) {
      respuestas.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      std::fprintf(stderr, "uso: en_terminal [--limite S] [--responder PROMPT RESPUESTA]... -- programa args...\n");
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "en_terminal: falta el programa\n");
    return 2;
  }

  int maestro = -1;
  const pid_t hijo = forkpty(&maestro, nullptr, nullptr, nullptr);
  if (hijo < 0) {
    std::perror("forkpty");
    return 2;
  }
  if (hijo == 0) {
    setenv("SELLOMAR_TERMINAL", "1", 1);
    execvp(argv[i], argv + i);
    std::perror("execvp");
    _exit(127);
  }

  std::string salida;
  size_t desde = 0;  // output already matched by an earlier prompt
  size_t siguiente = 0;
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(limite);
  for (;;) {
    if (std::chrono::steady_clock::now() > fin) {
      std::fprintf(stderr, "\nen_terminal: se agotó el tiempo (%d s)\n", limite);
      kill(hijo, SIGKILL);
      break;
    }
    for (auto& sn : senales) {
      if (sn.enviada) continue;
      const bool visto = sn.archivo.empty() ? salida.find(sn.texto, desde) != std::string::npos
                                            : leer(sn.archivo).find(sn.texto) != std::string::npos;
      if (visto) {
        kill(hijo, sn.numero);
        sn.enviada = true;
      }
    }
    pollfd p{maestro, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r < 0) break;
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = read(maestro, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has ended
    (void)!write(STDOUT_FILENO, buf, static_cast<size_t>(n));
    salida.append(buf, static_cast<size_t>(n));
    while (siguiente < respuestas.size()) {
      const auto& [prompt, respuesta] = respuestas[siguiente];
      const size_t pos = salida.find(prompt, desde);
      if (pos == std::string::npos) break;
      desde = pos + prompt.size();
      std::string teclas;
      if (respuesta == "^D") {
        teclas = "\x04";
      } else if (respuesta == "^[") {
        teclas = "\x1b\n";
      } else if (respuesta == "^C") {
        teclas = "\x03";
      } else {
        teclas = respuesta + "\n";
      }
      (void)!write(maestro, teclas.data(), teclas.size());
      ++siguiente;
    }
  }
  int estado = 0;
  waitpid(hijo, &estado, 0);
  close(maestro);
  if (WIFEXITED(estado)) return WEXITSTATUS(estado);
  return 128 + (WIFSIGNALED(estado) ? WTERMSIG(estado) : 0);
}
