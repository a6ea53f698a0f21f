// The digest list's JSON reader.
#include "lista_digests.h"

#include <fmt/format.h>

#include <string>

#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/texto.h"
#include "comun/utf8.h"
#include "lectura_sobre.h"

namespace sellomar::storage {

namespace {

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

// The UTF-8 bytes of a code point (no surrogate) into `out`; their number.
std::size_t codificarUTF8(char* out, char32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Reads a JSON array of digest items in one pass over the text, keeping only
// what the flows use: keys match case-insensitively and, when a key repeats,
// the later value counts; a null leaves the field as it was (empty); other
// keys are checked and skipped whatever their value. Reading stops at the
// first item past the batch limit, and nesting deeper than kMaxAnidamiento
// levels is refused, so that neither the time nor the memory taken grows
// with what the server piles up.
class LectorDigests {
 public:
  explicit LectorDigests(std::string_view json) : s_(json) {}

  std::vector<DigestItem> items;

  Resultado<> Leer() {
    blancos();
    if (fin()) return fallo("el texto terminó antes de la lista");
    if (s_[i_] == '[') {
      if (auto r = lista(); !r) return r;
      if (cortado_) return {};
    } else {
      auto que = queViene();
      if (!que) return Fallo(que.error());
      if (*que != "null") return fallo(fmt::format("se esperaba una lista y vino {}", *que));
      if (auto r = saltear(1); !r) return r;
    }
    blancos();
    if (!fin()) return fallo("hay datos después de la lista");
    return {};
  }

 private:
  static constexpr int kMaxAnidamiento = 32;
  static constexpr std::size_t kMaxClave = 32;  // longer keys are none of ours

  std::string_view s_;
  std::size_t i_ = 0;
  bool cortado_ = false;

  bool fin() const { return i_ >= s_.size(); }
  void blancos() {
    while (!fin() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  std::unexpected<Error> fallo(std::string_view m) const {
    return Fallo(fmt::format("{} (byte {})", m, i_ + 1));
  }

  // What kind of value begins here, named for the messages.
  Resultado<std::string_view> queViene() const {
    if (fin()) return (fallo("el texto terminó antes de un valor"));
    switch (s_[i_]) {
      case '{': return "un objeto";
      case '[': return "una lista";
      case '"': return "un texto";
      case 't':
      case 'f': return "un booleano";
      case 'n': return "null";
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return "un número";
        return (fallo("valor inválido"));
    }
  }

  Resultado<> lista() {
    ++i_;  // '['
    blancos();
    if (!fin() && s_[i_] == ']') return ++i_, Resultado<>{};
    for (;;) {
      blancos();
      if (items.size() == kMaxDocumentosTanda) {
        // One item past the limit is enough to refuse the list.
        items.emplace_back();
        cortado_ = true;
        return {};
      }
      auto que = queViene();
      if (!que) return Fallo(que.error());
      if (*que == "un objeto") {
        items.emplace_back();
        if (auto r = item(items.back()); !r) return r;
      } else if (*que == "null") {
        if (auto r = saltear(2); !r) return r;
        items.emplace_back();  // a null item: every field empty
      } else {
        return fallo(fmt::format("un elemento de la lista es {} y no un objeto", *que));
      }
      blancos();
      if (fin()) return fallo("la lista no se cerró");
      if (s_[i_] == ']') return ++i_, Resultado<>{};
      if (s_[i_] != ',') return fallo("se esperaba una coma o el fin de la lista");
      ++i_;
    }
  }

  Resultado<> item(DigestItem& d) {
    ++i_;  // '{'
    blancos();
    if (!fin() && s_[i_] == '}') return ++i_, Resultado<>{};
    for (;;) {
      blancos();
      if (fin() || s_[i_] != '"') return fallo("se esperaba el nombre de un campo");
      std::string clave;
      if (auto r = texto(&clave, kMaxClave); !r) return r;
      blancos();
      if (fin() || s_[i_] != ':') return fallo("se esperaban dos puntos después del campo");
      ++i_;
      blancos();
      const std::string p = plegar(clave);
      std::string* campo = p == "id" ? &d.ID : p == "digest_b64" ? &d.DigestB64 : nullptr;
      if (campo == nullptr) {
        if (auto r = saltear(3); !r) return r;
      } else {
        auto que = queViene();
        if (!que) return Fallo(que.error());
        if (*que == "un texto") {
          campo->clear();
          // An id one byte past the longest allowed is enough to refuse it.
          const std::size_t maximo = campo == &d.ID ? kMaxLargoId + 1 : std::string::npos;
          if (auto r = texto(campo, maximo); !r) return r;
        } else if (*que == "null") {
          if (auto r = saltear(3); !r) return r;
        } else {
          return fallo(
              fmt::format("el campo {} es {} y no un texto", Citar(clave), *que));
        }
      }
      blancos();
      if (fin()) return fallo("el objeto no se cerró");
      if (s_[i_] == '}') return ++i_, Resultado<>{};
      if (s_[i_] != ',') return fallo("se esperaba una coma o el fin del objeto");
      ++i_;
    }
  }

  // Reads and checks any value at depth `nivel`, keeping nothing.
  Resultado<> saltear(int nivel) {
    if (nivel > kMaxAnidamiento) {
      return fallo(fmt::format("la lista anida valores a más de {} niveles", kMaxAnidamiento));
    }
    auto que = queViene();
    if (!que) return Fallo(que.error());
    const char c = s_[i_];
    if (c == '"') return texto(nullptr, 0);
    if (c == '{' || c == '[') {
      const char cierre = c == '{' ? '}' : ']';
      ++i_;
      blancos();
      if (!fin() && s_[i_] == cierre) return ++i_, Resultado<>{};
      for (;;) {
        blancos();
        if (c == '{') {
          if (fin() || s_[i_] != '"') return fallo("se esperaba el nombre de un campo");
          if (auto r = texto(nullptr, 0); !r) return r;
          blancos();
          if (fin() || s_[i_] != ':') return fallo("se esperaban dos puntos después del campo");
          ++i_;
          blancos();
        }
        if (auto r = saltear(nivel + 1); !r) return r;
        blancos();
        if (fin()) return fallo("un valor no se cerró");
        if (s_[i_] == cierre) return ++i_, Resultado<>{};
        if (s_[i_] != ',') return fallo("se esperaba una coma");
        ++i_;
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return numero();
  }

  Resultado<> literal(std::string_view palabra) {
    if (s_.substr(i_, palabra.size()) != palabra) return fallo("valor inválido");
    i_ += palabra.size();
    return {};
  }

  Resultado<> numero() {
    auto digitos = [&] {
      const std::size_t desde = i_;
      while (!fin() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - desde;
    };
    if (s_[i_] == '-') ++i_;
    if (!fin() && s_[i_] == '0') {
      ++i_;
    } else if (digitos() == 0) {
      return fallo("número inválido");
    }
    if (!fin() && s_[i_] == '.') {
      ++i_;
      if (digitos() == 0) return fallo("número inválido");
    }
    if (!fin() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!fin() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digitos() == 0) return fallo("número inválido");
    }
    return {};
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  Resultado<char32_t> cuatroHex() {
    if (s_.size() - i_ < 4) return (fallo("escape \\u incompleto"));
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(s_[i_ + k]);
      if (h < 0) return (fallo("escape \\u inválido"));
      v = v * 16 + static_cast<char32_t>(h);
    }
    i_ += 4;
    return v;
  }

  // A string: checked whole; its value appended to `destino`, when given, up
  // to `maximo` bytes.
  Resultado<> texto(std::string* destino, std::size_t maximo) {
    ++i_;  // '"'
    auto agregar = [&](std::string_view b) {
      if (destino != nullptr && destino->size() < maximo) {
        destino->append(b.substr(0, maximo - destino->size()));
      }
    };
    for (;;) {
      // A run of plain characters at once.
      const std::size_t desde = i_;
      while (!fin() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20 &&
             static_cast<unsigned char>(s_[i_]) < 0x80) {
        ++i_;
      }
      agregar(s_.substr(desde, i_ - desde));
      if (fin()) return fallo("un texto no se cerró");
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b == '"') return ++i_, Resultado<>{};
      if (b < 0x20) return fallo("carácter de control sin escapar en un texto");
      if (b >= 0x80) {
        const auto r = utf8::Decodificar(s_, i_);
        if (!r.valida) return fallo("texto que no es UTF-8 válido");
        agregar(s_.substr(i_, r.largo));
        i_ += r.largo;
        continue;
      }
      // A backslash escape.
      ++i_;
      if (fin()) return fallo("escape incompleto");
      const char e = s_[i_++];
      char32_t c = 0;
      switch (e) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          auto v = cuatroHex();
          if (!v) return Fallo(v.error());
          c = *v;
          if (c >= 0xDC00 && c <= 0xDFFF) return fallo("sustituto bajo sin el alto");
          if (c >= 0xD800 && c <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fallo("sustituto alto sin el bajo");
            i_ += 2;
            auto baja = cuatroHex();
            if (!baja) return Fallo(baja.error());
            if (*baja < 0xDC00 || *baja > 0xDFFF) return fallo("sustituto alto sin el bajo");
            c = 0x10000 + ((c - 0xD800) << 10) + (*baja - 0xDC00);
          }
          break;
        }
        default:
          return fallo("escape inválido en un texto");
      }
      char u[4];
      agregar(std::string_view(u, codificarUTF8(u, c)));
    }
  }
};

}  // namespace

Resultado<std::vector<DigestItem>> leerListaDigests(std::string_view json) {
  LectorDigests lector(json);
  if (auto r = lector.Leer(); !r) return Fallo(r.error());
  return std::move(lector.items);
}

}  // namespace sellomar::storage
