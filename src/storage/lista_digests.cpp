// The digest list's JSON reader: nlohmann/json's SAX parser with a handler
// that keeps only what the flows use. The parser alone judges the syntax.
#include "lista_digests.h"

#include <fmt/format.h>

#include <cctype>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/utf8.h"
#include "lectura_sobre.h"

namespace sellomar::storage {

namespace {

using Json = nlohmann::json;

constexpr int kMaxAnidamiento = 32;

// The parser's documented id for a number too large to hold
// (out_of_range.406); every other complaint is a syntax error.
constexpr int kIdNumeroFueraDeRango = 406;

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

// The longest string and number the parser is handed whole: its lexer keeps
// two copies of the token it reads, so a token is cut at these lengths and
// the list refused (no list of digests needs more).
constexpr std::size_t kMaxTexto = std::size_t{4} * 1024 * 1024;
constexpr std::size_t kMaxNumero = 1024;

// What the cursor has seen of the text: how many bytes the parser took, the
// last string or number token and where it began, and whether one grew past
// its limit.
struct Recorrido {
  std::size_t leidos = 0;
  bool enTexto = false;
  bool escape = false;
  std::size_t inicioTexto = 0;   // where the last string began
  std::size_t inicioNumero = 0;  // where the last number began
  std::size_t largo = 0;         // the bytes of the token under way
  bool excedido = false;   // a token passed its limit: the text ends there for the parser

  void tomar(char b) {
    const std::size_t aqui = leidos++;
    if (enTexto) {
      ++largo;
      if (escape) {
        escape = false;
      } else if (b == '\\') {
        escape = true;
      } else if (b == '"') {
        enTexto = false;
        largo = 0;
      }
    } else if (b == '"') {
      enTexto = true;
      inicioTexto = aqui;
      largo = 1;
    } else if ((b >= '0' && b <= '9') || b == '-' || b == '+' || b == '.' || b == 'e' || b == 'E') {
      if (largo == 0) inicioNumero = aqui;
      ++largo;
    } else {
      largo = 0;
    }
    if (largo > (enTexto ? kMaxTexto : kMaxNumero)) excedido = true;
  }
};

// The text's bytes for the parser, counting how many it has taken: the SAX
// events carry no position, and the messages name the byte where a value
// the list may not hold begins.
class Cursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Cursor(std::string_view s, std::size_t i, Recorrido* r) : s_(s), i_(i), r_(r) {}
  reference operator*() const { return s_[i_]; }
  Cursor& operator++() {
    r_->tomar(s_[i_++]);
    return *this;
  }
  Cursor operator++(int) {
    Cursor antes = *this;
    ++*this;
    return antes;
  }
  // A token past its limit ends the text here.
  bool operator==(const Cursor& otro) const { return i_ == otro.i_ || r_->excedido; }

 private:
  std::string_view s_;
  std::size_t i_;
  Recorrido* r_;
};

enum class Tipo { Objeto, Lista, Texto, Booleano, Null, Numero, Otro };

// A kind of value as the messages name it.
std::string_view nombreDe(Tipo t) {
  switch (t) {
    case Tipo::Objeto: return "un objeto";
    case Tipo::Lista: return "una lista";
    case Tipo::Texto: return "un texto";
    case Tipo::Booleano: return "un booleano";
    case Tipo::Null: return "null";
    case Tipo::Numero: return "un número";
    case Tipo::Otro: break;
  }
  return "un valor";
}

// Reads an array of digest items, keeping only what the flows use: keys match
// case-insensitively and, when a key repeats, the later value counts; a null
// leaves the field as it was (empty); other keys are skipped whatever their
// value. Reading stops at the first item past the batch limit, and a value
// nested deeper than kMaxAnidamiento levels is refused, so that neither the
// time nor the memory taken grows with what the server piles up. Each event
// arrives when the parser has just read its token (a number's one byte
// further), which is how the messages find where the value began.
class LectorDigests {
 public:
  std::vector<DigestItem> items;
  std::optional<Error> error;

  // ---- nlohmann's SAX interface
  bool null() { return escalar(Tipo::Null, leidos() - 4); }
  bool boolean(bool valor) { return escalar(Tipo::Booleano, leidos() - (valor ? 4 : 5)); }
  bool number_integer(Json::number_integer_t) { return numero(); }
  bool number_unsigned(Json::number_unsigned_t) { return numero(); }
  bool number_float(Json::number_float_t, const std::string&) { return numero(); }
  bool binary(Json::binary_t&) { return escalar(Tipo::Otro, leidos()); }

  bool string(std::string& valor) {
    std::string* campo = nullptr;
    if (!admitir(Tipo::Texto, recorrido_.inicioTexto, &campo)) return false;
    if (campo != nullptr) {
      // An id one byte past the longest allowed is enough to refuse it.
      if (campo == &items.back().ID && valor.size() > kMaxLargoId + 1) {
        valor.resize(kMaxLargoId + 1);
      }
      *campo = std::move(valor);
    }
    terminarValor();
    return true;
  }

  bool start_object(std::size_t) {
    if (!admitir(Tipo::Objeto, leidos() - 1)) return false;
    if (pila_.size() == 1) items.emplace_back();
    pila_.push_back(true);
    return true;
  }
  bool start_array(std::size_t) {
    if (!admitir(Tipo::Lista, leidos() - 1)) return false;
    pila_.push_back(false);
    return true;
  }
  bool end_object() { return cerrar(); }
  bool end_array() { return cerrar(); }

  bool key(std::string& clave) {
    clave_.clear();
    if (pila_.size() == 2) {
      const std::string p = plegar(clave);
      if (p == "id" || p == "digest_b64") {
        clave_ = clave;
        esId_ = p == "id";
      }
    }
    return true;
  }

  // `posicion` counts the bytes the parser took, the one it could not take
  // included. Only the parser's error id is read: its words are English and
  // quote the server's text.
  bool parse_error(std::size_t posicion, const std::string&, const nlohmann::detail::exception& e) {
    if (e.id == kIdNumeroFueraDeRango) {
      fallar("número fuera de rango", recorrido_.inicioNumero);
    } else if (posicion > texto_) {
      fallar(fmt::format("el texto termina antes de completar la lista (tras el byte {})", texto_));
    } else {
      fallar("error de sintaxis", posicion - 1);
    }
    return false;
  }

  explicit LectorDigests(std::size_t texto) : texto_(texto) {}
  bool cortado() const { return cortado_; }
  // What the cursor sees.
  Recorrido* Seguimiento() { return &recorrido_; }

 private:
  std::size_t texto_;  // the text's length
  Recorrido recorrido_;
  std::vector<bool> pila_;  // the open values: true for an object
  std::string clave_;       // the item's key just read, when it is id or digest_b64
  bool esId_ = false;       // which of the two it is
  bool cortado_ = false;

  std::size_t leidos() const { return recorrido_.leidos; }

  void fallar(std::string m) {
    if (!error) error = Error(std::move(m));
  }
  void fallar(std::string_view m, std::size_t i) { fallar(fmt::format("{} (byte {})", m, i + 1)); }

  // Whether a value of this kind, beginning at byte `inicio`, may stand here;
  // otherwise the reading ends with the message for it. `campo`, when given,
  // gets where a string value goes (none for a key that is not kept).
  bool admitir(Tipo tipo, std::size_t inicio, std::string** campo = nullptr) {
    if (pila_.empty()) {
      if (tipo == Tipo::Lista || tipo == Tipo::Null) return true;
      fallar(fmt::format("se esperaba una lista y vino {}", nombreDe(tipo)), inicio);
      return false;
    }
    if (pila_.size() == 1) {
      if (items.size() == kMaxDocumentosTanda) {
        // One item past the limit is enough to refuse the list.
        items.emplace_back();
        cortado_ = true;
        return false;
      }
      if (tipo == Tipo::Objeto || tipo == Tipo::Null) return true;
      fallar(fmt::format("un elemento de la lista es {} y no un objeto", nombreDe(tipo)), inicio);
      return false;
    }
    if (pila_.size() == 2 && !clave_.empty()) {
      if (tipo == Tipo::Texto) {
        if (campo != nullptr) *campo = esId_ ? &items.back().ID : &items.back().DigestB64;
        return true;
      }
      if (tipo == Tipo::Null) return true;
      fallar(fmt::format("el campo {} es {} y no un texto", Citar(clave_), nombreDe(tipo)), inicio);
      return false;
    }
    if (pila_.size() + 1 > kMaxAnidamiento) {
      fallar(fmt::format("la lista anida valores a más de {} niveles", kMaxAnidamiento), inicio);
      return false;
    }
    return true;
  }

  void terminarValor() {
    if (pila_.size() == 2) clave_.clear();
  }

  bool escalar(Tipo tipo, std::size_t inicio) {
    if (!admitir(tipo, inicio)) return false;
    if (tipo == Tipo::Null && pila_.size() == 1) items.emplace_back();  // a null item: every field empty
    terminarValor();
    return true;
  }

  bool numero() {
    if (!admitir(Tipo::Numero, recorrido_.inicioNumero)) return false;
    terminarValor();
    return true;
  }

  bool cerrar() {
    pila_.pop_back();
    terminarValor();
    return true;
  }
};

}  // namespace

Resultado<std::vector<DigestItem>> leerListaDigests(std::string_view json) {
  // The parser would take UTF-8's byte-order mark; no JSON value begins so.
  if (json.starts_with("\xEF")) return Fallo("error de sintaxis (byte 1)");
  LectorDigests lector(json.size());
  Recorrido* r = lector.Seguimiento();
  const bool ok = Json::sax_parse(Cursor(json, 0, r), Cursor(json, json.size(), r), &lector);
  if (r->excedido) {
    if (r->enTexto) {
      return Fallo(fmt::format("un texto de la lista pasa de {} MiB (byte {})",
                               kMaxTexto / (std::size_t{1024} * 1024), r->inicioTexto + 1));
    }
    return Fallo(fmt::format("un número de la lista pasa de {} cifras (byte {})", kMaxNumero,
                             r->inicioNumero + 1));
  }
  if (lector.cortado()) return std::move(lector.items);
  if (lector.error) return Fallo(*lector.error);
  if (!ok) return Fallo("error de sintaxis");
  return std::move(lector.items);
}

}  // namespace sellomar::storage
