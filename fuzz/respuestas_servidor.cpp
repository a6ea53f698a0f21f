// Fuzz target for what a server answers: the envelope and manifest XML, the
// digest list and each digest, and the tolerant Base64. Nothing may crash, and
// what is accepted must keep the limits the flows rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/digest.h"
#include "lectura_sobre.h"
#include "storage/sobre.h"

namespace {

void Exigir(bool condicion) {
  if (!condicion) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), tamanio);
  using namespace sellomar::storage;

  if (auto e = leerEnvelope(texto)) {
    (void)e->ValidarV2();
    (void)e->Get("mode");
  }
  if (auto m = leerManifest(texto)) (void)m->ValidarV2();

  if (auto r = ParsearDigests(texto)) {
    if (r->pending) {
      Exigir(r->items.empty());
    } else {
      Exigir(!r->items.empty() && r->items.size() <= 50);
      for (const auto& item : r->items) {
        Exigir(!item.ID.empty());
        if (auto d = item.Digest()) Exigir(d->size() == 32);
      }
    }
  }
  if (auto b = decodificarB64Tolerante(texto)) Exigir(b->size() <= tamanio);
  return 0;
}
