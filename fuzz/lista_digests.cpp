// Fuzz target for the digest list's reader against a whole-document reading
// of the same JSON: whatever the reader accepts, a JSON reader reads as an
// array (or null) whose object and null items give the same ids and digests
// (keys folded, the later key counting, a null leaving the field empty); and
// whatever a JSON reader takes as such a list, within the reader's limits, the
// reader accepts too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lista_digests.h"

namespace {

using sellomar::storage::DigestItem;

void Exigir(bool condicion) {
  if (!condicion) std::abort();
}

// ASCII letters in lower case, and the three letters that fold to ASCII.
std::string Plegar(const std::string& clave) {
  std::string out;
  for (std::size_t i = 0; i < clave.size(); ++i) {
    const auto b = static_cast<unsigned char>(clave[i]);
    if (clave.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's', ++i;
    } else if (clave.compare(i, 2, "\xC4\xB1") == 0) {
      out += 'i', ++i;
    } else if (clave.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k', i += 2;
    } else {
      out += static_cast<char>(b < 0x80 ? std::tolower(b) : b);
    }
  }
  return out;
}

int Hondura(const nlohmann::ordered_json& v) {
  int h = 0;
  if (v.is_structured()) {
    for (const auto& x : v) h = std::max(h, Hondura(x));
  }
  return h + 1;
}

// The list a whole-document reading gives, or false when it is no list of
// digests. Object members arrive in document order (ordered_json keeps it).
bool ListaDe(const nlohmann::ordered_json& doc, std::vector<DigestItem>& items) {
  if (doc.is_null()) return true;
  if (!doc.is_array()) return false;
  for (const auto& it : doc) {
    DigestItem d;
    if (it.is_object()) {
      for (const auto& [clave, valor] : it.items()) {
        const std::string p = Plegar(clave);
        if (p != "id" && p != "digest_b64") continue;
        if (valor.is_null()) continue;
        if (!valor.is_string()) return false;
        (p == "id" ? d.ID : d.DigestB64) = valor.get<std::string>();
        if (p == "id" && d.ID.size() > 1025) d.ID.resize(1025);
      }
    } else if (!it.is_null()) {
      return false;
    }
    items.push_back(std::move(d));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), tamanio);
  const auto lector = sellomar::storage::leerListaDigests(texto);
  // The whole-document reader keeps one member per key: a key written twice
  // the same way leaves only its last value, and the comparison is skipped.
  std::vector<std::set<std::string>> claves;
  bool repetida = false;
  const auto doc = nlohmann::ordered_json::parse(
      texto,
      [&](int, nlohmann::ordered_json::parse_event_t e, nlohmann::ordered_json& v) {
        using E = nlohmann::ordered_json::parse_event_t;
        if (e == E::object_start) claves.emplace_back();
        if (e == E::object_end) claves.pop_back();
        if (e == E::key && !claves.back().insert(v.get<std::string>()).second) repetida = true;
        return true;
      },
      false);
  std::vector<DigestItem> esperado;
  const bool esLista = !doc.is_discarded() && ListaDe(doc, esperado);

  if (lector && lector->size() <= 50 && !repetida) {
    Exigir(esLista);
    Exigir(lector->size() == esperado.size());
    for (std::size_t i = 0; i < esperado.size(); ++i) {
      Exigir((*lector)[i].ID == esperado[i].ID);
      Exigir((*lector)[i].DigestB64 == esperado[i].DigestB64);
    }
  }
  // A list within the limits (50 items, 32 levels; no byte-order mark, which
  // the whole-document reader skips) is accepted.
  if (esLista && esperado.size() <= 50 && !texto.starts_with("\xEF") &&
      Hondura(doc) <= 32) {
    Exigir(lector.has_value());
  }
  return 0;
}
