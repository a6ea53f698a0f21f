// The digest list's JSON reader: nlohmann/json's SAX parser with a handler
// that keeps only what the flows use.
#include "lista_digests.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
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
// token under way, and whether one grew past its limit.
struct Recorrido {
  std::size_t leidos = 0;
  bool enTexto = false;
  bool escape = false;
  std::size_t inicio = 0;  // where the token under way began
  std::size_t largo = 0;   // its bytes so far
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
      inicio = aqui;
      largo = 1;
    } else if ((b >= '0' && b <= '9') || b == '-' || b == '+' || b == '.' || b == 'e' || b == 'E') {
      if (largo == 0) inicio = aqui;
      ++largo;
    } else {
      largo = 0;
    }
    if (largo > (enTexto ? kMaxTexto : kMaxNumero)) excedido = true;
  }
};

// The text's bytes for the parser, counting how many it has taken: the SAX
// events carry no position, and the messages name the byte where the list
// went wrong.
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

// A JSON number's length from `i` (a number the parser accepted).
std::size_t largoDeNumero(std::string_view s, std::size_t i) {
  const std::size_t desde = i;
  auto digitos = [&] {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    digitos();
  }
  if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    digitos();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      i = j;
      digitos();
    }
  }
  return i - desde;
}

enum class Tipo { Objeto, Lista, Texto, Booleano, Null, Numero, Ninguno };

// A kind of value as the messages name it.
std::string_view nombreDe(Tipo t) {
  switch (t) {
    case Tipo::Objeto: return "un objeto";
    case Tipo::Lista: return "una lista";
    case Tipo::Texto: return "un texto";
    case Tipo::Booleano: return "un booleano";
    case Tipo::Null: return "null";
    case Tipo::Numero: return "un número";
    case Tipo::Ninguno: break;
  }
  return "un valor";
}

// What kind of value begins with `c` (Ninguno when none does).
Tipo tipoPorInicio(char c) {
  switch (c) {
    case '{': return Tipo::Objeto;
    case '[': return Tipo::Lista;
    case '"': return Tipo::Texto;
    case 't':
    case 'f': return Tipo::Booleano;
    case 'n': return Tipo::Null;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Tipo::Numero;
      return Tipo::Ninguno;
  }
}

// Reads an array of digest items, keeping only what the flows use: keys match
// case-insensitively and, when a key repeats, the later value counts; a null
// leaves the field as it was (empty); other keys are skipped whatever their
// value. Reading stops at the first item past the batch limit, and a value
// nested deeper than kMaxAnidamiento levels is refused, so that neither the
// time nor the memory taken grows with what the server piles up. The parser
// checks the syntax; where it fails, the message names what was expected
// where, and the byte.
class LectorDigests {
 public:
  explicit LectorDigests(std::string_view json) : s_(json) {}

  std::vector<DigestItem> items;
  std::optional<Error> error;

  // ---- nlohmann's SAX interface
  bool null() { return escalar(Tipo::Null); }
  bool boolean(bool) { return escalar(Tipo::Booleano); }
  bool number_integer(Json::number_integer_t) { return numero(); }
  bool number_unsigned(Json::number_unsigned_t) { return numero(); }
  bool number_float(Json::number_float_t, const std::string&) { return numero(); }
  bool binary(Json::binary_t&) { return escalar(Tipo::Ninguno); }

  bool string(std::string& valor) {
    const std::size_t inicio = inicioDeValor();
    if (!admitir(Tipo::Texto, inicio)) return false;
    if (campo_ != nullptr) {
      // An id one byte past the longest allowed is enough to refuse it.
      if (campo_ == &items.back().ID && valor.size() > kMaxLargoId + 1) {
        valor.resize(kMaxLargoId + 1);
      }
      *campo_ = std::move(valor);
    }
    terminarValor(leidos_);
    return true;
  }

  bool start_object(std::size_t) {
    const std::size_t inicio = inicioDeValor();
    if (!admitir(Tipo::Objeto, inicio)) return false;
    if (enItem()) items.emplace_back();
    pila_.push_back(Marco{true});
    fin_ = leidos_;
    estado_ = Estado::ClaveTrasAbrir;
    return true;
  }
  bool start_array(std::size_t) {
    const std::size_t inicio = inicioDeValor();
    if (!admitir(Tipo::Lista, inicio)) return false;
    pila_.push_back(Marco{false});
    fin_ = leidos_;
    estado_ = Estado::ValorTrasAbrir;
    return true;
  }
  bool end_object() { return cerrar(); }
  bool end_array() { return cerrar(); }

  bool key(std::string& clave) {
    fin_ = leidos_;
    estado_ = Estado::TrasClave;
    clave_.clear();
    if (pila_.size() == 2) {
      const std::string p = plegar(clave);
      if (p == "id" || p == "digest_b64") clave_ = clave;
    }
    return true;
  }

  bool parse_error(std::size_t posicion, const std::string&, const nlohmann::detail::exception& e) {
    // The parser's words, without the token it quotes after them (which is
    // the server's text).
    std::string_view queja = e.what();
    queja = queja.substr(0, queja.find("; last read:"));
    explicar(posicion, queja);
    return false;
  }

  bool cortado() const { return cortado_; }
  // What the cursor sees.
  Recorrido* Seguimiento() { return &recorrido_; }

 private:
  enum class Estado { Raiz, RaizCompleta, ValorTrasAbrir, ClaveTrasAbrir, TrasClave, TrasValor };
  struct Marco {
    bool objeto;
  };

  std::string_view s_;
  Recorrido recorrido_;
  std::size_t& leidos_ = recorrido_.leidos;  // bytes the parser has taken
  std::size_t fin_ = 0;     // where the last token read ends
  Estado estado_ = Estado::Raiz;
  std::vector<Marco> pila_;
  std::string clave_;  // the item's key just read, when it is id or digest_b64
  std::string* campo_ = nullptr;  // where the value being read goes
  bool cortado_ = false;

  bool enItem() const { return pila_.size() == 1; }

  void fallar(std::string_view m, std::size_t i) {
    if (!error) error = Error(fmt::format("{} (byte {})", m, i + 1));
  }

  std::size_t blancos(std::size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }

  // Where the value being read begins: past the white space and the comma or
  // colon that follow the last token.
  std::size_t inicioDeValor() const {
    std::size_t i = blancos(fin_);
    if (estado_ == Estado::TrasValor || estado_ == Estado::TrasClave) i = blancos(i + 1);
    return i;
  }

  // Whether a value of this kind may stand here; otherwise the reading ends
  // with the message for it. Also picks where a string value goes.
  bool admitir(Tipo tipo, std::size_t inicio) {
    campo_ = nullptr;
    if (pila_.empty()) {
      if (tipo == Tipo::Lista || tipo == Tipo::Null) return true;
      fallar(fmt::format("se esperaba una lista y vino {}", nombreDe(tipo)), inicio);
      return false;
    }
    if (enItem()) {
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
        campo_ = plegar(clave_) == "id" ? &items.back().ID : &items.back().DigestB64;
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

  void terminarValor(std::size_t fin) {
    fin_ = fin;
    estado_ = pila_.empty() ? Estado::RaizCompleta : Estado::TrasValor;
    if (pila_.size() == 2) clave_.clear();
  }

  bool escalar(Tipo tipo) {
    const std::size_t inicio = inicioDeValor();
    if (!admitir(tipo, inicio)) return false;
    if (tipo == Tipo::Null && enItem()) items.emplace_back();  // a null item: every field empty
    terminarValor(leidos_);
    return true;
  }

  bool numero() {
    const std::size_t inicio = inicioDeValor();
    if (!admitir(Tipo::Numero, inicio)) return false;
    terminarValor(inicio + largoDeNumero(s_, inicio));
    return true;
  }

  bool cerrar() {
    pila_.pop_back();
    terminarValor(leidos_);
    return true;
  }

  // ---- what the parser's complaint means here

  // The parser stopped at byte `posicion` (1-based, past the byte it could
  // not take). The message names what this reader expected at the first
  // token after the last one read, or the fault inside that token.
  void explicar(std::size_t posicion, std::string_view queja) {
    const std::size_t p = blancos(fin_);
    const bool hay = p < s_.size();
    const char c = hay ? s_[p] : '\0';
    const std::size_t hondura = pila_.size();
    switch (estado_) {
      case Estado::Raiz: {
        if (!hay) return fallar("el texto terminó antes de la lista", p);
        const Tipo t = tipoPorInicio(c);
        if (t == Tipo::Null || t == Tipo::Ninguno) return fallar("valor inválido", p);
        return fallar(fmt::format("se esperaba una lista y vino {}", nombreDe(t)), p);
      }
      case Estado::RaizCompleta:
        return fallar("hay datos después de la lista", p);
      case Estado::ValorTrasAbrir:
        return esperarValor(p, posicion, queja);
      case Estado::ClaveTrasAbrir:
        return esperarClave(p, posicion, queja);
      case Estado::TrasClave:
        if (c != ':' || !hay) return fallar("se esperaban dos puntos después del campo", p);
        return esperarValor(blancos(p + 1), posicion, queja);
      case Estado::TrasValor: {
        const bool objeto = pila_.back().objeto;
        if (!hay) {
          if (hondura == 1) return fallar("la lista no se cerró", p);
          if (hondura == 2 && objeto) return fallar("el objeto no se cerró", p);
          return fallar("un valor no se cerró", p);
        }
        if (c == ',') {
          const std::size_t q = blancos(p + 1);
          return objeto ? esperarClave(q, posicion, queja) : esperarValor(q, posicion, queja);
        }
        if (hondura == 1) return fallar("se esperaba una coma o el fin de la lista", p);
        if (hondura == 2 && objeto) return fallar("se esperaba una coma o el fin del objeto", p);
        return fallar("se esperaba una coma", p);
      }
    }
  }

  void esperarClave(std::size_t t, std::size_t posicion, std::string_view queja) {
    if (t >= s_.size() || s_[t] != '"') return fallar("se esperaba el nombre de un campo", t);
    explicarTexto(posicion, queja);
  }

  void esperarValor(std::size_t t, std::size_t posicion, std::string_view queja) {
    const bool hay = t < s_.size();
    const Tipo tipo = hay ? tipoPorInicio(s_[t]) : Tipo::Ninguno;
    if (enItem()) {
      if (items.size() == kMaxDocumentosTanda) {
        items.emplace_back();
        cortado_ = true;
        return;
      }
      if (!hay) return fallar("el texto terminó antes de un valor", t);
      if (tipo == Tipo::Ninguno || tipo == Tipo::Null) return fallar("valor inválido", t);
      return fallar(fmt::format("un elemento de la lista es {} y no un objeto", nombreDe(tipo)), t);
    }
    const bool campoPropio = pila_.size() == 2 && !clave_.empty() && estado_ == Estado::TrasClave;
    if (!campoPropio && pila_.size() + 1 > kMaxAnidamiento) {
      return fallar(fmt::format("la lista anida valores a más de {} niveles", kMaxAnidamiento), t);
    }
    if (!hay) return fallar("el texto terminó antes de un valor", t);
    if (tipo == Tipo::Ninguno) return fallar("valor inválido", t);
    if (tipo == Tipo::Texto) return explicarTexto(posicion, queja);
    if (campoPropio && tipo != Tipo::Null) {
      return fallar(fmt::format("el campo {} es {} y no un texto", Citar(clave_), nombreDe(tipo)),
                    t);
    }
    if (tipo == Tipo::Numero) {
      if (queja.find("number overflow") != std::string_view::npos) {
        return fallar("número fuera de rango", t);
      }
      return fallar("número inválido", posicion - 1);
    }
    return fallar("valor inválido", t);  // a literal that is not true, false or null
  }

  // A fault inside a string, told by the parser's own words.
  void explicarTexto(std::size_t posicion, std::string_view queja) {
    auto dice = [&](std::string_view x) { return queja.find(x) != std::string_view::npos; };
    const std::size_t k = posicion - 1;  // the byte the parser could not take
    if (dice("missing closing quote")) return fallar("un texto no se cerró", k);
    if (dice("control character")) return fallar("carácter de control sin escapar en un texto", k);
    if (dice("ill-formed UTF-8")) return fallar("texto que no es UTF-8 válido", inicioDeSecuencia(k));
    if (dice("forbidden character after backslash")) {
      if (k >= s_.size()) return fallar("escape incompleto", k);
      return fallar("escape inválido en un texto", k + 1);
    }
    if (dice("must be followed by 4 hex digits")) {
      std::size_t u = k;  // the "u" of the escape: before its hex digits
      while (u > 0 && s_[u - 1] != 'u') --u;
      if (s_.size() - u < 4) return fallar("escape \\u incompleto", u);
      return fallar("escape \\u inválido", u);
    }
    if (dice("must follow U+D800")) return fallar("sustituto bajo sin el alto", k + 1);
    if (dice("must be followed by U+DC00")) {
      // After the high half: not "\u" (k, or k - 1 when the backslash came),
      // or a "\u" whose four digits are not a low half.
      if (k >= 6 && s_[k - 5] == '\\' && s_[k - 4] == 'u') {
        return fallar("sustituto alto sin el bajo", k + 1);
      }
      if (k >= 1 && s_[k - 1] == '\\') return fallar("sustituto alto sin el bajo", k - 1);
      return fallar("sustituto alto sin el bajo", k);
    }
    fallar("texto inválido", k);
  }

  // Where the UTF-8 sequence that byte `k` spoils begins.
  std::size_t inicioDeSecuencia(std::size_t k) const {
    std::size_t j = k;
    while (j > 0 && k - j < 3 && (static_cast<unsigned char>(s_[j - 1]) & 0xC0) == 0x80) --j;
    if (j == 0) return k;
    const auto lider = static_cast<unsigned char>(s_[j - 1]);
    const std::size_t largo = lider >= 0xF0 ? 4 : lider >= 0xE0 ? 3 : lider >= 0xC2 ? 2 : 0;
    if (largo > 0 && lider <= 0xF4 && k - (j - 1) < largo) return j - 1;
    return k;
  }
};

}  // namespace

Resultado<std::vector<DigestItem>> leerListaDigests(std::string_view json) {
  LectorDigests lector(json);
  // The parser would take UTF-8's byte-order mark; no JSON value begins so.
  if (json.starts_with("\xEF")) return Fallo("valor inválido (byte 1)");
  Recorrido* r = lector.Seguimiento();
  const bool ok = Json::sax_parse(Cursor(json, 0, r), Cursor(json, json.size(), r), &lector);
  if (r->excedido) {
    if (r->enTexto) {
      return Fallo(fmt::format("un texto de la lista pasa de {} MiB (byte {})",
                               kMaxTexto / (std::size_t{1024} * 1024), r->inicio + 1));
    }
    return Fallo(fmt::format("un número de la lista pasa de {} cifras (byte {})", kMaxNumero,
                             r->inicio + 1));
  }
  if (lector.cortado()) return std::move(lector.items);
  if (lector.error) return Fallo(*lector.error);
  if (!ok) return Fallo("la lista no es JSON válido");
  return std::move(lector.items);
}

}  // namespace sellomar::storage
