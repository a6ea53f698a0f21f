#include <string>
#include <vector>

#include "app/app.h"
#include "app/senales.h"
#include "comun/proceso.h"

int main(int argc, char** argv) {
  // Before anything can hold the PIN: no core dump, no tracing by the user's
  // other processes.
  sellomar::ProtegerProceso();
  // SIGINT, SIGTERM and SIGHUP cancel a flow instead of ending the process.
  sellomar::app::InstalarSenales();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return sellomar::app::Terminar(sellomar::app::Principal(args));
}
