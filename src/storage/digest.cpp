// The certificate, digest and signature messages.
#include "storage/digest.h"

#include <fmt/format.h>

#include <algorithm>

#include "comun/base64.h"
#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/texto.h"
#include "comun/utf8.h"
#include "espera.h"
#include "lista_digests.h"
#include "lectura_sobre.h"
#include "storage/sobre.h"

namespace sellomar::storage {

namespace {

// Digest() holds every decoded digest to this exact length.
constexpr std::size_t kLargoSHA256 = 32;

// ------------------------------------------------------------- JSON writing

// A JSON string as a standard writer makes it, with "<", ">", "&" and the
// line and paragraph separators escaped. Bytes that are not valid UTF-8 are
// written as \ufffd, so writing never fails.
void escribirTextoJSON(std::string& out, std::string_view s) {
  out += '"';
  // `i` moves past the sequence before the branches run, so the copy at the end steps back by
  // `r.largo`. The loop ends only if each decode, valid or not, reports a length of at least one.
  for (std::size_t i = 0; i < s.size();) {
    const auto r = utf8::Decodificar(s, i);
    const char32_t c = r.valor;
    i += r.largo;
    // Tested first, since `c` means nothing when the bytes did not decode.
    if (!r.valida) {
      out += "\\ufffd";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      texto::AgregarHex(out, static_cast<unsigned char>(c));
    } else if (c == 0x2028) {
      out += "\\u2028";
    } else if (c == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i - r.largo, r.largo));
    }
  }
  out += '"';
}

}  // namespace

// ----------------------------------------------------------------- messages

std::string CodificarCert(const Bytes& der) {
  return "CERT:" + base64::Codificar(der, base64::Alfabeto::URL, false);
}

// Builds the JSON array by hand, in the order of `items`, then encodes it whole. One item with id
// "a" and signature "b" gives [{"id":"a","sig_b64":"b"}] before the base64. Neither empty fields
// nor repeated ids are checked here.
Resultado<std::string> CodificarFirmas(const std::vector<FirmaItem>& items) {
  if (items.empty()) return Fallo("no hay firmas para enviar");
  std::string json = "[";
  for (const auto& f : items) {
    // Anything beyond the opening bracket means an item is already written.
    if (json.size() > 1) json += ',';
    json += "{\"id\":";
    escribirTextoJSON(json, f.ID);
    json += ",\"sig_b64\":";
    escribirTextoJSON(json, f.SigB64);
    json += '}';
  }
  json += ']';
  return "SIGS:" + base64::Codificar(json, base64::Alfabeto::URL, false);
}

namespace {

// The digest answer; when `duenio` holds the answer's bytes it is emptied as
// soon as they are decoded, so that the text and the list never live together
// with the answer.
Resultado<RespuestaDigests> parsear(std::string_view respuesta, std::string* duenio) {
  // A view into the answer, not a copy: it must not be read once `duenio` has been emptied.
  const std::string_view texto = utf8::RecortarBlancos(respuesta);
  if (texto == "PENDING") return RespuestaDigests{{}, true};
  if (texto.starts_with("DIGESTS:")) {
    std::string json;
    if (auto r = decodificarB64Tolerante(texto.substr(8), json); !r) {
      return Fallo(Error::Wrap("la lista de digests no vino en base64 válido", r.error()));
    }
    // Swapping with a temporary gives the buffer back at once, where clear() could keep its
    // capacity. From here `texto` and `respuesta` dangle; only `json` is used.
    if (duenio != nullptr) std::string().swap(*duenio);
    auto items = leerListaDigests(json);
    if (!items) return Fallo(Error::Wrap("la lista de digests no es JSON válido", items.error()));
    // An empty list is an error, not a wait: a result that isn't pending holds between 1 and
    // kMaxDocumentosTanda items.
    if (items->empty()) return Fallo("el servidor mandó una lista de digests vacía");
    if (items->size() > kMaxDocumentosTanda) {
      return Fallo(fmt::format("el servidor pide firmar {} documentos y el máximo es {}",
                               items->size(), kMaxDocumentosTanda));
    }
    // Only the ids are checked here; a bad digest shows up later, when Digest() decodes it.
    for (const auto& it : *items) {
      if (it.ID.empty()) return Fallo("un documento de la lista vino sin id");
      if (it.ID.size() > kMaxLargoId) {
        return Fallo(fmt::format("un documento de la lista trae un id de más de {} bytes",
                                 kMaxLargoId));
      }
    }
    return RespuestaDigests{std::move(*items), false};
  }
  return Fallo(fmt::format("el servidor contestó algo que no es {} ni {} ({} bytes)", "PENDING",
                           "DIGESTS:", texto.size()));
}

}  // namespace

Resultado<RespuestaDigests> ParsearDigests(std::string_view respuesta) {
  return parsear(respuesta, nullptr);
}

// Takes over the caller's string, which is emptied once its base64 decodes; a pending or
// unrecognised answer leaves it as it was.
Resultado<RespuestaDigests> ParsearDigests(std::string&& respuesta) {
  return parsear(respuesta, &respuesta);
}

Resultado<Bytes> DigestItem::Digest() const {
  auto b = decodificarB64Tolerante(DigestB64);
  if (!b) return Fallo(Error::Wrap(fmt::format("documento {}: digest en base64 inválido", ID), b.error()));
  if (b->size() != kLargoSHA256) {
    return Fallo(fmt::format(
        "documento {}: el servidor mandó un digest de {} bytes y un SHA-256 son {} — no se firma", ID,
        b->size(), kLargoSHA256));
  }
  return b;
}

// With the default schedule 500 ms is followed by 750, 1125, 1687.5 and then 2000 ms, where the
// cap holds it. `den` must not be zero.
std::chrono::nanoseconds siguienteEspera(std::chrono::nanoseconds dormido,
                                         const CalendarioDeEspera& calendario) {
  // Dividing before multiplying keeps the product small, and the second term restores what the
  // division dropped: 5 ns at 3/2 gives 6 + 1 = 7.
  const auto& [num, den] = calendario.crecimiento;
  // Rounded down; no product can overflow before the longest pause caps it.
  const auto crecida = dormido.count() / den * num + dormido.count() % den * num / den;
  return std::min(std::chrono::nanoseconds(crecida), calendario.maxima);
}

}  // namespace sellomar::storage
