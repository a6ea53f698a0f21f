#include "comun/proceso.h"

#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <sys/ptrace.h>
#include <sys/types.h>
#endif

namespace sellomar {

void ProtegerProceso() {
  const struct rlimit sinCore = {0, 0};
  setrlimit(RLIMIT_CORE, &sinCore);
#if defined(__linux__)
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(__APPLE__)
  ptrace(PT_DENY_ATTACH, 0, nullptr, 0);
#endif
}

}  // namespace sellomar
