// The certificate, digest and signature messages.
#include "storage/digest.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "comun/base64.h"
#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/texto.h"
#include "comun/utf8.h"
#include "storage/sobre.h"

namespace sellomar::storage {

namespace {

constexpr std::size_t kLargoSHA256 = 32;

// ------------------------------------------------------------- JSON writing

// A JSON string as a standard writer makes it, with "<", ">", "&" and the
// line and paragraph separators escaped. Bytes that are not valid UTF-8 are
// written as \ufffd, so writing never fails.
void escribirTextoJSON(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto r = utf8::Decodificar(s, i);
    const char32_t c = r.valor;
    i += r.largo;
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

// ------------------------------------------------------------- JSON reading

// Key comparison without regard to letter case, the way the common JSON
// decoders do it (simple case folding: "ſ" is an s, "ı" an i, the Kelvin sign a k).
std::string plegar(std::string_view clave) {
  std::string out;
  for (std::size_t i = 0; i < clave.size();) {
    const auto r = utf8::Decodificar(clave, i);
    if (r.valida && r.valor == 0x17F) {
      out += 's';
    } else if (r.valida && r.valor == 0x131) {
      out += 'i';
    } else if (r.valida && r.valor == 0x212A) {
      out += 'k';
    } else if (r.largo == 1) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(clave[i])));
    } else {
      out.append(clave.substr(i, r.largo));
    }
    i += r.largo;
  }
  return out;
}

// Reads a JSON array of digest items as a stream of events, in document order:
// keys match case-insensitively and, when a key repeats, the later value
// counts; a null leaves the field as it was (empty); other keys are skipped
// whatever their value.
class LectorDigests final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<DigestItem> items;
  std::optional<std::string> error;

  bool null() override { return Valor(nullptr, "null"); }
  bool boolean(bool) override { return Valor(nullptr, "un booleano"); }
  bool number_integer(number_integer_t) override { return Valor(nullptr, "un número"); }
  bool number_unsigned(number_unsigned_t) override { return Valor(nullptr, "un número"); }
  bool number_float(number_float_t, const string_t&) override {
    return Valor(nullptr, "un número");
  }
  bool binary(binary_t&) override { return Valor(nullptr, "datos binarios"); }
  bool string(string_t& v) override { return Valor(&v, "un texto"); }

  bool start_object(std::size_t) override {
    if (saltear_ > 0) return ++saltear_, true;
    switch (nivel_) {
      case 0:
        return Fallar("se esperaba una lista y vino un objeto");
      case 1:
        items.emplace_back();
        nivel_ = 2;
        campo_ = nullptr;
        return true;
      default:
        return Anidado("un objeto");
    }
  }
  bool end_object() override {
    if (saltear_ > 0) return --saltear_, true;
    nivel_ = 1;
    return true;
  }
  bool start_array(std::size_t) override {
    if (saltear_ > 0) return ++saltear_, true;
    switch (nivel_) {
      case 0:
        nivel_ = 1;
        return true;
      case 1:
        return Fallar("un elemento de la lista es una lista y no un objeto");
      default:
        return Anidado("una lista");
    }
  }
  bool end_array() override {
    if (saltear_ > 0) return --saltear_, true;
    nivel_ = 0;
    return true;
  }
  bool key(string_t& k) override {
    if (saltear_ > 0) return true;
    const std::string p = plegar(k);
    clave_ = k;
    campo_ = p == "id"           ? &items.back().ID
             : p == "digest_b64" ? &items.back().DigestB64
                                 : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string m = ex.what();
    if (m.starts_with("[json.exception.")) {
      if (const auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
    }
    return Fallar(m);
  }

 private:
  int nivel_ = 0;     // 0 outside the list, 1 in the list, 2 in an item
  int saltear_ = 0;   // depth inside a skipped value
  std::string* campo_ = nullptr;  // the field that the current key names, if any
  std::string clave_;

  bool Fallar(std::string m) {
    if (!error) error = std::move(m);
    return false;
  }
  bool Valor(const string_t* texto, const char* que) {
    if (saltear_ > 0) return true;
    switch (nivel_) {
      case 0:
        if (texto == nullptr && std::string_view(que) == "null") return true;  // no list
        return Fallar(fmt::format("se esperaba una lista y vino {}", que));
      case 1:
        if (texto == nullptr && std::string_view(que) == "null") {
          items.emplace_back();  // a null item: every field empty
          return true;
        }
        return Fallar(fmt::format("un elemento de la lista es {} y no un objeto", que));
      default:
        if (campo_ == nullptr) return true;  // a key of no interest
        if (texto != nullptr) {
          *campo_ = *texto;
          return true;
        }
        if (std::string_view(que) == "null") return true;
        return Fallar(fmt::format("el campo {} es {} y no un texto", Citar(clave_), que));
    }
  }
  bool Anidado(const char* que) {
    if (campo_ != nullptr) {
      return Fallar(fmt::format("el campo {} es {} y no un texto", Citar(clave_), que));
    }
    ++saltear_;
    return true;
  }
};

Resultado<std::vector<DigestItem>> leerListaDigests(std::string_view json) {
  LectorDigests lector;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json, &lector, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Fallo(e.what());
  }
  if (!ok) return Fallo(lector.error.value_or("no se pudo leer"));
  return std::move(lector.items);
}

}  // namespace

// ----------------------------------------------------------------- messages

std::string CodificarCert(const Bytes& der) {
  return "CERT:" + base64::Codificar(der, base64::Alfabeto::URL, false);
}

Resultado<std::string> CodificarFirmas(const std::vector<FirmaItem>& items) {
  if (items.empty()) return Fallo("no hay firmas para enviar");
  std::string json = "[";
  for (const auto& f : items) {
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

Resultado<RespuestaDigests> ParsearDigests(std::string_view respuesta) {
  const std::string_view texto = utf8::RecortarBlancos(respuesta);
  if (texto == "PENDING") return RespuestaDigests{{}, true};
  if (texto.starts_with("DIGESTS:")) {
    auto json = decodificarB64Tolerante(texto.substr(8));
    if (!json) {
      return Fallo(Error::Wrap("la lista de digests no vino en base64 válido", json.error()));
    }
    auto items = leerListaDigests(TextoDe(*json));
    if (!items) return Fallo(Error::Wrap("la lista de digests no es JSON válido", items.error()));
    if (items->empty()) return Fallo("el servidor mandó una lista de digests vacía");
    if (items->size() > kMaxDocumentosTanda) {
      return Fallo(fmt::format("el servidor pide firmar {} documentos y el máximo es {}",
                               items->size(), kMaxDocumentosTanda));
    }
    for (const auto& it : *items) {
      if (it.ID.empty()) return Fallo("un documento de la lista vino sin id");
    }
    return RespuestaDigests{std::move(*items), false};
  }
  return Fallo(fmt::format("el servidor contestó algo que no es {} ni {} ({} bytes)", "PENDING",
                           "DIGESTS:", texto.size()));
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

std::chrono::nanoseconds siguienteEspera(std::chrono::nanoseconds dormido,
                                         std::chrono::nanoseconds maxima) {
  return std::min(dormido + dormido / 2, maxima);
}

}  // namespace sellomar::storage
