// Reading the envelope and the manifest from XML, and judging them.
#include "storage/sobre.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "comun/base64.h"
#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/texto.h"
#include "comun/utf8.h"
#include "lector_xml.h"
#include "lectura_sobre.h"

namespace sellomar::storage {

// Both ValidarV2 methods return this same error, so an envelope and a manifest from an outdated
// server fail with one message.
const Error ErrServidorNoSoporta = Error(
    fmt::format("el servidor no soporta esta versión del firmador ({} {}): todavía manda el "
                "documento completo. Contactá a soporte para que actualicen el sistema",
                kProducto, kVersion));

const Error ErrBase64Invalido = Error("base64 inválido");

// Scans in document order and stops at the first match, so a later entry with a repeated key is
// never seen. A value that cannot be unescaped is returned raw and still counts as found.
std::pair<std::string, bool> Envelope::Get(std::string_view clave) const {
  for (const auto& e : Entries) {
    if (e.K == clave) {
      if (auto v = texto::DesescaparConsulta(e.V)) return {std::move(*v), true};
      return {e.V, true};
    }
  }
  return {"", false};
}

// "dat" is tested first: an envelope holding both "dat" and mode=digest is refused as an
// unsupported server. A missing mode and a wrong one end in the same message, the missing one
// quoted as an empty text.
Resultado<> Envelope::ValidarV2() const {
  if (Get("dat").second) return Fallo(ErrServidorNoSoporta);
  auto [modo, hay] = Get("mode");
  if (hay && modo == "digest") return {};
  return Fallo(fmt::format("el envelope no declara mode=digest (v={}, mode={}): no se puede firmar",
                           Citar(Version), Citar(modo)));
}

// An empty version is accepted as well as "1_2"; any other text is refused.
Resultado<> Manifest::ValidarV2() const {
  if (Version.empty() || Version == "1_2") return {};
  return Fallo(ErrServidorNoSoporta);
}

namespace {

// The order of the attribute names matters: envelopeDe and manifestDe read them back by position,
// so "k" is valores[0] and "v" is valores[1] of each child.
LectorXML::Forma formaEnvelope() {
  return {"op", {"v"}, "e", {"k", "v"}, kMaxEntradasEnvelope, kMaxTextoMostrado};
}
LectorXML::Forma formaManifest() {
  // n may hold any white space: kept whole. An id one byte past the longest
  // allowed is enough to refuse it.
  return {"batch", {"v", "n"}, "d", {"fileid", "id"}, kMaxDocumentosTanda, std::string::npos,
          kMaxLargoId + 1};
}

// A decimal integer with an optional sign and white space around it.
Resultado<long long> leerEntero(const std::string& texto) {
  // An empty text reads as 0, which revisarConteos takes as no count given. A text of blanks alone
  // is not empty here and is refused further down, once trimmed.
  if (texto.empty()) return 0LL;
  std::string_view s = utf8::RecortarBlancos(texto);
  // std::from_chars accepts a minus but no plus, so the plus is dropped by hand. Without the
  // second test "+-5" would become "-5" and pass; emptying s makes it fail below.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s = {};  // one sign only
  }
  long long v = 0;
  const auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed: "12x" stops at the x and is refused, and a number too large
  // for long long fails through ec.
  if (s.empty() || ec != std::errc() || fin != s.data() + s.size()) {
    return Fallo(fmt::format("el atributo n no es un número entero: {}",
                             Citar(acotar(texto, kMaxTextoMostrado))));
  }
  return v;
}


}  // namespace

namespace {

Envelope envelopeDe(const LectorXML& l) {
  Envelope e;
  e.Version = l.atributosRaiz.valores[0];
  for (const auto& a : l.hijos) e.Entries.push_back({a.valores[0], a.valores[1]});
  return e;
}

// Moves the strings out of the reader's children, so the reader's records must not be used again
// after this call.
Resultado<Manifest> manifestDe(LectorXML& l) {
  Manifest m;
  m.Version = l.atributosRaiz.valores[0];
  auto n = leerEntero(l.atributosRaiz.valores[1]);
  if (!n) return Fallo(n.error());
  m.Count = *n;
  for (auto& a : l.hijos) m.Items.push_back({std::move(a.valores[0]), std::move(a.valores[1])});
  return m;
}

// The answer's Base64 decoded straight into the reader's buffer, and the
// answer released before the XML is read: one copy of the document lives.
Resultado<> decodificarEnLector(LectorXML& l, std::string&& b64, std::size_t& largo) {
  // The size asked for is an upper bound worked out from the Base64 length; the real length is
  // known only after decoding and goes back through largo.
  char* buffer = l.Buffer(base64::LargoMaximoDecodificado(b64.size()));
  if (buffer == nullptr) return Fallo("no se pudo preparar el lector de XML");
  auto n = base64::DecodificarEn(b64, base64::Alfabeto::Estandar, true,
                                 reinterpret_cast<uint8_t*>(buffer));
  // Swapping with a temporary frees the text's memory at once, which clear() need not do. It
  // happens before the result is checked, so the caller's string is emptied on a decoding failure
  // too.
  std::string().swap(b64);
  if (!n) return Fallo(n.error().Marcado(ErrBase64Invalido));
  largo = *n;
  return {};
}

// Base64 decoded straight into the reader's buffer, then the XML.
Resultado<> leerB64(LectorXML& l, std::string&& b64) {
  std::size_t largo = 0;
  // LeerBuffer must get the decoded length, not the size reserved, or it would parse bytes past
  // the end of the document.
  if (auto r = decodificarEnLector(l, std::move(b64), largo); !r) return r;
  return l.LeerBuffer(largo);
}

}  // namespace

Resultado<Envelope> leerEnvelope(std::string_view xml) {
  LectorXML l(formaEnvelope());
  if (auto r = l.Leer(xml); !r) return Fallo(r.error());
  return envelopeDe(l);
}

Resultado<Manifest> leerManifest(std::string_view xml) {
  LectorXML l(formaManifest());
  if (auto r = l.Leer(xml); !r) return Fallo(r.error());
  return manifestDe(l);
}

// Consumes its argument: the caller's string is empty once decoding has been tried.
Resultado<Envelope> leerEnvelopeB64(std::string&& b64) {
  LectorXML l(formaEnvelope());
  if (auto r = leerB64(l, std::move(b64)); !r) return Fallo(r.error());
  return envelopeDe(l);
}

Resultado<Manifest> leerManifestB64(std::string&& b64) {
  LectorXML l(formaManifest());
  if (auto r = leerB64(l, std::move(b64)); !r) return Fallo(r.error());
  return manifestDe(l);
}

Resultado<> revisarEntradas(const Envelope& e) {
  // Exactly kMaxEntradasEnvelope entries still pass.
  if (e.Entries.size() > kMaxEntradasEnvelope) {
    return Fallo(fmt::format("el envelope trae más de {} entradas: no se puede firmar",
                             kMaxEntradasEnvelope));
  }
  return {};
}

// A Count of 0 accepts whatever number of items came, within the maximum; any other Count must
// match. With three items, 0 and 3 pass while 2 fails, and a negative Count gets past the maximum
// test but fails the final comparison.
Resultado<> revisarConteos(const Manifest& m) {
  const auto items = static_cast<long long>(m.Items.size());
  const auto maximo = static_cast<long long>(kMaxDocumentosTanda);
  if (items == 0) return Fallo("el manifiesto no trae ningún documento");
  if (m.Count > maximo || items > maximo) {
    // Reports the larger of the two numbers, since either one alone can break the limit.
    return Fallo(fmt::format("el manifiesto pide firmar {} documentos y el máximo es {}",
                             std::max(m.Count, items), maximo));
  }
  for (const auto& it : m.Items) {
    if (it.SessionID.size() > kMaxLargoId) {
      return Fallo(fmt::format("el manifiesto trae un id de documento de más de {} bytes",
                               kMaxLargoId));
    }
  }
  if (m.Count == 0 || m.Count == items) return {};
  return Fallo(fmt::format("el manifiesto dice {} documentos pero trae {}", m.Count, items));
}

namespace {

// Tries standard and then URL alphabet, each with padding first and then without, and keeps the
// first that decodes. The container is either Bytes or std::string.
template <class Contenedor>
Resultado<> tolerante(std::string_view texto, Contenedor& destino) {
  texto = utf8::RecortarBlancos(texto);
  if (texto.empty()) return Fallo("vacío");
  using base64::Alfabeto;
  static constexpr std::pair<Alfabeto, bool> kVariantes[] = {
      {Alfabeto::Estandar, true}, {Alfabeto::Estandar, false},
      {Alfabeto::URL, true},      {Alfabeto::URL, false}};
  // Sized once for the longest possible result; each attempt writes from the start, over whatever
  // a failed one left, and success trims the container to the real length.
  destino.resize(base64::LargoMaximoDecodificado(texto.size()));
  auto* datos = reinterpret_cast<uint8_t*>(destino.data());
  Resultado<std::size_t> r = Fallo("vacío");
  for (const auto& [alfabeto, relleno] : kVariantes) {
    r = base64::DecodificarEn(texto, alfabeto, relleno, datos);
    if (r) {
      destino.resize(*r);
      return {};
    }
  }
  destino.clear();
  // The error reported is that of the last variant tried, the URL alphabet without padding.
  return Fallo(r.error());
}

}  // namespace

Resultado<Bytes> decodificarB64Tolerante(std::string_view texto) {
  Bytes out;
  if (auto r = tolerante(texto, out); !r) return Fallo(r.error());
  return out;
}

// Decodes into the caller's own string; when no variant fits, that string is left empty.
Resultado<> decodificarB64Tolerante(std::string_view texto, std::string& destino) {
  return tolerante(texto, destino);
}

}  // namespace sellomar::storage
