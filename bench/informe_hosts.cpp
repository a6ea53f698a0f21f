// The support report's server checks against N silent servers (they accept
// the connection and never answer the TLS handshake), in a network namespace
// of its own: the report's time and the process's peak memory, for each N,
// with the system's trust store as a real run loads it. Needs root.
//
//   informe_hosts [N...]        (default: 10 100 1000)
//
// Each N runs in a process of its own, once to the report's limit and once
// with a signal a second after the first check reached a server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/diagnostico.h"

namespace {

int medir(int n, bool senal) {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (needs root)");
    return 1;
  }
  if (std::system("ip link set lo up && ip route add local 10.77.0.0/16 dev lo") != 0) return 1;
  const int escucha = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(443);
  dir.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(escucha, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 ||
      listen(escucha, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  sellomar::app::DatosDiagnostico d;
  for (int i = 0; i < n; ++i) {
    d.hostsIncorporados.push_back(fmt::format("10.77.{}.{}", i / 200, i % 200 + 1));
  }
  d.archivoHosts = "/nonexistent/HostsAutorizados";
  const auto inicio = std::chrono::steady_clock::now();
  // The signal comes a second after the first check reached a server.
  auto senalEn = std::make_shared<std::chrono::steady_clock::time_point>();
  if (senal) {
    d.interrumpido = [escucha, senalEn,
                      desde = std::make_shared<std::chrono::steady_clock::time_point>()] {
      const auto ahora = std::chrono::steady_clock::now();
      if (*desde == std::chrono::steady_clock::time_point{}) {
        pollfd p{escucha, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) *desde = ahora;
        return false;
      }
      if (ahora - *desde <= std::chrono::seconds(1)) return false;
      if (*senalEn == std::chrono::steady_clock::time_point{}) *senalEn = ahora;
      return true;
    };
  }
  const auto r = sellomar::app::diagnosticar(d);
  const auto fin = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(fin - inicio).count();
  const long long trasLaSenal =
      senal ? std::chrono::duration_cast<std::chrono::milliseconds>(fin - *senalEn).count() : -1;
  int lineas = 0;
  std::istringstream in(r.texto);
  for (std::string l; std::getline(in, l);) lineas += l.starts_with("10.77.") ? 1 : 0;
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  std::printf("%5d hosts  %-6s  %6lld ms  %6.1f MiB  %d lines", n, senal ? "signal" : "limit",
              static_cast<long long>(ms), static_cast<double>(uso.ru_maxrss) / 1024.0, lineas);
  if (senal) std::printf("  (ended %lld ms after the signal)", trasLaSenal);
  std::printf("\n");
  std::fflush(stdout);
  // The checks abandoned at the limit may still run: no exit handlers.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> cuantos;
  for (int i = 1; i < argc; ++i) cuantos.push_back(std::atoi(argv[i]));
  if (cuantos.empty()) cuantos = {10, 100, 1000};
  for (int n : cuantos) {
    for (bool senal : {false, true}) {
      const pid_t hijo = fork();
      if (hijo == 0) _exit(medir(n, senal));
      int estado = 0;
      waitpid(hijo, &estado, 0);
      if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) return 1;
    }
  }
  return 0;
}
