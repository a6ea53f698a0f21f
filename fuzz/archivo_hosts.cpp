// Fuzz target for the installation's hosts file text: splitting and clean-up
// never crash, and no entry carries a separator, a remark or a control
// character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "comun/escape.h"
#include "comun/log.h"
#include "hostsconfig/hostsconfig.h"
#include "reglas.h"

namespace {

void Exigir(bool condicion) {
  if (!condicion) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio) {
  using namespace sellomar;
  const std::string_view texto(reinterpret_cast<const char*>(datos), tamanio);
  const auto piezas = hostsconfig::hostsDeTexto(texto);
  for (const auto& p : piezas) {
    Exigir(!p.empty());
    Exigir(p.find_first_of(" \t,;#\n") == std::string::npos);
  }
  const auto hosts = hostsconfig::limpiar(piezas, "/HostsAutorizados").hosts;
  Exigir(hosts.size() <= piezas.size());
  for (const auto& h : hosts) {
    Exigir(!h.empty());
    Exigir(TextoVisible(h, false) == h);
  }
  return 0;
}
