#include <string>
#include <vector>

#include "app/app.h"
#include "app/senales.h"

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP cancel a flow instead of ending the process.
  sellomar::app::InstalarSenales();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return sellomar::app::Principal(args);
}
