/*
 * Starts a child with its output on two pipes, drains both in one poll loop until they close or
 * the time limit passes, then reaps it and turns its wait status into one number. The environment
 * is merged from the process's own variables before the fork. The remaining helpers read a file
 * whole, keep a scratch folder for an object's lifetime, and run the provisioning script through
 * the same launcher.
 */
#include "app/proceso.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace sellomar::prueba {

SalidaProceso Ejecutar(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& entorno, int limiteSegundos) {
  SalidaProceso s;
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends at execve; the dup2 copies on 1 and 2 lack the flag
  // and survive.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return s;

  // Prepared before fork: the child only calls async-signal-safe functions.
  std::vector<std::string> envTxt = EntornoCon(entorno);
  // These hold pointers into envTxt and argvCopia, so neither may change before execve.
  std::vector<char*> envp, args;
  for (auto& e : envTxt) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopia = argv;
  for (auto& a : argvCopia) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal
    const int nulo = open("/dev/null", O_RDONLY);
    dup2(nulo, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // No PATH search happens here: argv[0] must be a path, and a failed exec shows up as status
    // 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file.
  close(out[1]);
  close(err[1]);
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(limiteSegundos);
  bool abiertoOut = true, abiertoErr = true;
  while (abiertoOut || abiertoErr) {
    if (std::chrono::steady_clock::now() > fin) {
      kill(pid, SIGKILL);
      break;
    }
    // poll skips a negative descriptor and leaves its revents at 0, so a closed stream is not read
    // again.
    pollfd p[2] = {{abiertoOut ? out[0] : -1, POLLIN, 0}, {abiertoErr ? err[0] : -1, POLLIN, 0}};
    // The 200 ms wait lets a silent child still meet the deadline check.
    if (poll(p, 2, 200) <= 0) continue;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (p[k].revents == 0) continue;
      const ssize_t n = read(p[k].fd, buf, sizeof buf);
      if (n <= 0) {
        (k == 0 ? abiertoOut : abiertoErr) = false;
      } else {
        (k == 0 ? s.out : s.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int estado = 0;
  waitpid(pid, &estado, 0);
  // A child killed at the limit gives 128 + 9 = 137.
  s.estado = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
  return s;
}

std::vector<std::string> EntornoCon(const std::map<std::string, std::string>& entorno) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" keeps "b=c" as its value.
    const size_t igual = kv.find('=');
    if (igual != std::string::npos) vars[kv.substr(0, igual)] = kv.substr(igual + 1);
  }
  for (const auto& [k, v] : entorno) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envTxt;
  for (const auto& [k, v] : vars) envTxt.push_back(k + "=" + v);
  return envTxt;
}

std::string LeerArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

CarpetaTemporal::CarpetaTemporal() {
  const std::string base = std::string(SELLOMAR_BUILD_DIR) + "/tmp-pruebas";
  std::filesystem::create_directories(base);
  std::string plantilla = base + "/XXXXXX";
  // mkdtemp replaces the X's inside plantilla itself.
  const char* r = mkdtemp(plantilla.data());
  ruta_ = r ? r : plantilla;
}

CarpetaTemporal::~CarpetaTemporal() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(ruta_, ec);
}

bool ProvisionarToken(const std::string& carpeta, const std::string& opcion) {
  std::vector<std::string> argv = {"/bin/bash", SELLOMAR_SOURCE_DIR "/tools/provisionar_token.sh", carpeta};
  if (!opcion.empty()) argv.push_back(opcion);
  return Ejecutar(argv).estado == 0;
}

}  // namespace sellomar::prueba
