#include <fmt/format.h>

#include "app/app.h"
#include "comun/constantes.h"
#include "comun/log.h"

namespace sellomar::app {

int Principal(const std::vector<std::string>& argumentos) {
  (void)argumentos;
  return 0;
}

Resultado<> handleURI(const std::string&) { return {}; }
std::string rutaDelLog() { return {}; }
void setupLog() {}

}  // namespace sellomar::app
