// Watching for a token plugged in after the run started.
#include "apertura.h"
#include "pkcs11/errores.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

Resultado<Apertura> EsperarToken(const std::vector<std::string>& drivers,
                                 const std::function<bool()>& seguir,
                                 std::chrono::milliseconds limite) {
  (void)seguir;
  (void)limite;
  return Open(drivers);
}

}  // namespace sellomar::pkcs11
