// Fuzz target for the X.509 certificates a token holds: parsing never crashes,
// and what is accepted gives the values the flows read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "comun/bytes.h"
#include "certificado.h"

namespace {

void Exigir(bool condicion) {
  if (!condicion) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio) {
  using namespace sellomar;
  const Bytes der(datos, datos + tamanio);
  auto c = pkcs11::Certificado::DesdeDER(der);
  if (!c) {
    Exigir(!c.error().mensaje().empty());
    return 0;
  }
  (void)c->CN();
  (void)c->SerialNumber();
  (void)pkcs11::FechaLocal(c->NotBefore());
  Exigir(pkcs11::FechaLocal(c->NotAfter()).size() >= 10);
  // The serial number in hexadecimal, negative ones (which exist) with a "-".
  std::string_view serie = c->SerieHex();
  if (serie.starts_with('-')) serie.remove_prefix(1);
  Exigir(!serie.empty());
  for (char h : serie) Exigir((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'));
  if (c->EsRSA()) {
    Exigir(!c->Modulo().empty() && c->Modulo().front() != 0);
  } else {
    Exigir(c->Modulo().empty());
  }
  return 0;
}
