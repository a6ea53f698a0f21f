// Fuzz target for the signature list sent to the server: whatever the ids and
// signatures hold, the message is "SIGS:" and URL-safe Base64 of a JSON list
// that a JSON reader reads back to the same ids and signatures (text that is
// not UTF-8 comes back with U+FFFD in place of each bad byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comun/base64.h"
#include "comun/utf8.h"
#include "storage/digest.h"

namespace {

void Exigir(bool condicion) {
  if (!condicion) std::abort();
}

// The text as a JSON reader gives it back: each byte that is not UTF-8
// replaced by U+FFFD.
std::string ComoUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto r = sellomar::utf8::Decodificar(s, i);
    out += r.valida ? std::string(s.substr(i, r.largo)) : std::string("\xef\xbf\xbd");
    i += r.largo;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio) {
  using namespace sellomar;
  // The input is the list's texts separated by NUL bytes: id, signature, id...
  std::vector<std::string> textos(1);
  for (size_t i = 0; i < tamanio; ++i) {
    if (datos[i] == 0) {
      textos.emplace_back();
    } else {
      textos.back() += static_cast<char>(datos[i]);
    }
  }
  std::vector<storage::FirmaItem> items;
  for (size_t i = 0; i + 1 < textos.size(); i += 2) items.push_back({textos[i], textos[i + 1]});

  auto mensaje = storage::CodificarFirmas(items);
  if (items.empty()) {
    Exigir(!mensaje.has_value());
    return 0;
  }
  Exigir(mensaje.has_value());
  Exigir(mensaje->starts_with("SIGS:"));
  auto json =
      base64::Decodificar(std::string_view(*mensaje).substr(5), base64::Alfabeto::URL, false);
  Exigir(json.has_value());
  const auto lista = nlohmann::json::parse(TextoDe(*json), nullptr, false);
  Exigir(!lista.is_discarded() && lista.is_array() && lista.size() == items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& o = lista[i];
    Exigir(o.is_object() && o.size() == 2);
    Exigir(o.contains("id") && o["id"].is_string() && o["id"] == ComoUTF8(items[i].ID));
    Exigir(o.contains("sig_b64") && o["sig_b64"].is_string() &&
           o["sig_b64"] == ComoUTF8(items[i].SigB64));
  }
  return 0;
}
