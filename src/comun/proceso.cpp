/*
 * Finds the running executable and hardens the process, each with the calls of its platform.
 */
#include "comun/proceso.h"

#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace sellomar {

Resultado<std::string> RutaDelEjecutable() {
#ifdef __APPLE__
  uint32_t tam = 0;
  // Without a buffer, this call only stores the size needed in tam.
  _NSGetExecutablePath(nullptr, &tam);
  std::string ruta(tam, '\0');
  if (tam == 0 || _NSGetExecutablePath(ruta.data(), &tam) != 0) {
    return Fallo("no se pudo saber la ruta del ejecutable");
  }
  // The size includes the terminator, so the text is cut at its first NUL.
  ruta.resize(std::strlen(ruta.c_str()));
  if (ruta.empty()) return Fallo("no se pudo saber la ruta del ejecutable");
  return ruta;
#else
  std::string ruta(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", ruta.data(), ruta.size());
  if (n < 0) return Fallo(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  // readlink shortens a long path without an error, so a result that fills the buffer is taken as
  // cut and refused.
  if (n == 0 || static_cast<size_t>(n) >= ruta.size()) {
    return Fallo("no se pudo saber la ruta del ejecutable");
  }
  ruta.resize(static_cast<size_t>(n));
  return ruta;
#endif
}

void ProtegerProceso() {
  const struct rlimit sinCore = {0, 0};
  // The hard limit drops to zero too, so an unprivileged process cannot raise it again.
  setrlimit(RLIMIT_CORE, &sinCore);
#if defined(__linux__)
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(__APPLE__)
  ptrace(PT_DENY_ATTACH, 0, nullptr, 0);
#endif
}

}  // namespace sellomar
