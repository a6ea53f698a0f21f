// Fuzz target for the sign link: parsing must never crash, and whatever it
// accepts must meet the rules the flows rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosts_prueba.h"
#include "uri/parse.h"
#include "url.h"

namespace {

// Empty text fails, so an id that passes has at least one character. The explicit ASCII ranges do
// not depend on the locale and refuse the bytes of accented letters.
bool Alfanumerico(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Calls abort instead of assert, so the checks also run in a build with NDEBUG and libFuzzer
// records the input as a crash.
void Exigir(bool condicion) {
  if (!condicion) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio) {
  using namespace sellomar::uri;
  const ListaDeHosts& hosts = sellomar::fuzz::HostsDePrueba();

  const std::string_view texto(reinterpret_cast<const char*>(datos), tamanio);

  // Runs on the raw text before Parse, so the splitter's rules are checked even for input that
  // Parse refuses.
  if (auto u = PartirURL(texto)) {
    for (char c : u->esquema) Exigir(!(c >= 'A' && c <= 'Z'));
    Exigir(u->host.find_first_of("/?#@ ") == std::string::npos);
    Exigir(u->hostPuerto.find_first_of("/?#") == std::string::npos);
  }
  PrimerosValores(texto);

  auto p = Parse(hosts, texto);
  if (!p) {
    Exigir(!p.error().mensaje().empty());
    return 0;
  }
  Exigir(p->Op == "sign" || p->Op == "batch");
  // The operation decides which id must be present: FileID for "sign", Manifest for "batch".
  Exigir(p->Op == "sign" ? Alfanumerico(p->FileID) : Alfanumerico(p->Manifest));
  Exigir(Alfanumerico(p->SessionID));
  Exigir(isAllowedServletURL(hosts, p->RtServlet));
  Exigir(isAllowedServletURL(hosts, p->StServlet));
  Exigir(yaEsta(HostsAutorizados(hosts), p->ServidorHost()));
  Exigir(p->validate(hosts).has_value());
  return 0;
}
