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

namespace sellomar::storage {

const Error ErrServidorNoSoporta = Error(
    fmt::format("el servidor no soporta esta versión del firmador ({} {}): todavía manda el "
                "documento completo. Contactá a soporte para que actualicen el sistema",
                kProducto, kVersion));

std::pair<std::string, bool> Envelope::Get(std::string_view clave) const {
  for (const auto& e : Entries) {
    if (e.K == clave) {
      if (auto v = texto::DesescaparConsulta(e.V)) return {std::move(*v), true};
      return {e.V, true};
    }
  }
  return {"", false};
}

Resultado<> Envelope::ValidarV2() const {
  if (Get("dat").second) return Fallo(ErrServidorNoSoporta);
  auto [modo, hay] = Get("mode");
  if (hay && modo == "digest") return {};
  return Fallo(fmt::format("el envelope no declara mode=digest (v={}, mode={}): no se puede firmar",
                           Citar(Version), Citar(modo)));
}

Resultado<> Manifest::ValidarV2() const {
  if (Version.empty() || Version == "1_2") return {};
  return Fallo(ErrServidorNoSoporta);
}

namespace {

// The local part of an XML name: what follows "prefix:".
std::string_view nombreLocal(std::string_view nombre) {
  const auto dos = nombre.find(':');
  if (dos == std::string_view::npos || dos == 0 || dos + 1 == nombre.size()) return nombre;
  if (nombre.find(':', dos + 1) != std::string_view::npos) return nombre;
  return nombre.substr(dos + 1);
}

constexpr int kMaxProfundidad = 32;
// Text kept of a value that is only compared or shown; longer values are cut
// (and marked), which no comparison of the flows can mistake for a match.
constexpr std::size_t kMaxTextoMostrado = 1024;
// Documents reach the parser in pieces of this size, so that it never copies
// a whole document at once.
constexpr std::size_t kTrozo = std::size_t{256} * 1024;

// The parser's own memory, past the document's buffer, is counted and held
// under a ceiling: a few of its structures (attribute names, the attributes of
// one tag) grow with what a document piles up, well beyond the document's size.
// The ceiling leaves room for one attribute value as long as a whole document.
constexpr std::size_t kMaxMemoriaParser = std::size_t{68} * 1024 * 1024;

struct CuentaDeMemoria {
  std::size_t enUso = 0;
  std::size_t tope = kMaxMemoriaParser;
  bool sinContar = false;  // the document's buffer, written by the caller
  bool excedida = false;
};
thread_local CuentaDeMemoria* tCuenta = nullptr;

// Each block carries its size in front, so that a release knows what it gives back.
constexpr std::size_t kCabecera = alignof(std::max_align_t);

void* pedirMemoria(std::size_t n) {
  CuentaDeMemoria* c = tCuenta;
  const bool contar = c != nullptr && !c->sinContar;
  if (contar && n > c->tope - std::min(c->tope, c->enUso)) {
    c->excedida = true;
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(std::malloc(n + kCabecera));
  if (p == nullptr) return nullptr;
  const std::size_t contado = contar ? n : 0;
  std::memcpy(p, &contado, sizeof contado);
  if (contar) c->enUso += n;
  return p + kCabecera;
}

void soltarMemoria(void* bloque) {
  if (bloque == nullptr) return;
  auto* p = static_cast<unsigned char*>(bloque) - kCabecera;
  std::size_t contado = 0;
  std::memcpy(&contado, p, sizeof contado);
  if (tCuenta != nullptr) tCuenta->enUso -= std::min(tCuenta->enUso, contado);
  std::free(p);
}

void* cambiarMemoria(void* bloque, std::size_t n) {
  if (bloque == nullptr) return pedirMemoria(n);
  auto* p = static_cast<unsigned char*>(bloque) - kCabecera;
  std::size_t contado = 0;
  std::memcpy(&contado, p, sizeof contado);
  CuentaDeMemoria* c = tCuenta;
  const bool contar = c != nullptr && contado > 0;
  if (contar && n > contado && n - contado > c->tope - std::min(c->tope, c->enUso)) {
    c->excedida = true;
    return nullptr;
  }
  auto* q = static_cast<unsigned char*>(std::realloc(p, n + kCabecera));
  if (q == nullptr) return nullptr;
  if (contar) {
    c->enUso = c->enUso - std::min(c->enUso, contado) + n;
    std::memcpy(q, &n, sizeof n);
  }
  return q + kCabecera;
}

const XML_Memory_Handling_Suite kMemoria = {&pedirMemoria, &cambiarMemoria, &soltarMemoria};

std::string acotar(std::string_view s, std::size_t maximo) {
  if (s.size() <= maximo) return std::string(s);
  std::size_t corte = maximo;
  while (corte > 0 && (static_cast<unsigned char>(s[corte]) & 0xC0) == 0x80) --corte;
  return std::string(s.substr(0, corte)) + "…";
}

// What is kept of an element: the values of the attributes asked for, by
// local name; when two share a local name the later one counts.
struct Atributos {
  std::vector<std::string> valores;
};

Atributos atributosDe(const XML_Char** atts, const std::vector<std::string_view>& nombres,
                      std::size_t maximo) {
  Atributos out;
  out.valores.resize(nombres.size());
  std::vector<const XML_Char*> elegidos(nombres.size(), nullptr);
  for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    const std::string_view local = nombreLocal(atts[i]);
    for (std::size_t k = 0; k < nombres.size(); ++k) {
      if (local == nombres[k]) elegidos[k] = atts[i + 1];
    }
  }
  for (std::size_t k = 0; k < nombres.size(); ++k) {
    if (elegidos[k] != nullptr) out.valores[k] = acotar(elegidos[k], maximo);
  }
  return out;
}

// Reads the root element and its direct children of one name; stops at the
// end of the root, or at the child past `maxHijos`. No DTD, no entities beyond
// the predefined ones, UTF-8 only, at most kMaxProfundidad levels.
struct LectorXML {
  struct Forma {
    std::string_view raiz;
    std::vector<std::string_view> atributosRaiz;
    std::string_view hijo;
    std::vector<std::string_view> atributosHijo;
    std::size_t maxHijos;       // the reading stops at the child after these
    std::size_t maxValor;       // bytes kept of an attribute
    std::size_t maxValorHijo = 0;  // of a child's attribute, when not maxValor
  };

  explicit LectorXML(Forma f) : forma(std::move(f)) {
    anterior_ = tCuenta;
    tCuenta = &cuenta_;
    parser = XML_ParserCreate_MM("UTF-8", &kMemoria, nullptr);
    if (parser == nullptr) return;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &LectorXML::Inicio, &LectorXML::Fin);
    XML_SetXmlDeclHandler(parser, &LectorXML::Declaracion);
    XML_SetStartDoctypeDeclHandler(parser, &LectorXML::Doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~LectorXML() {
    if (parser != nullptr) XML_ParserFree(parser);
    tCuenta = anterior_;
  }
  LectorXML(const LectorXML&) = delete;
  LectorXML& operator=(const LectorXML&) = delete;

  CuentaDeMemoria cuenta_;
  CuentaDeMemoria* anterior_ = nullptr;
  Forma forma;
  XML_Parser parser = nullptr;
  int profundidad = 0;
  bool terminado = false;
  std::optional<Error> error;
  Atributos atributosRaiz;
  std::vector<Atributos> hijos;

  void Abortar(std::string motivo) {
    if (!error) error = Error(std::move(motivo));
    XML_StopParser(parser, XML_FALSE);
  }
  void Terminar() {
    terminado = true;
    XML_StopParser(parser, XML_FALSE);  // what follows is not read
  }

  static void Inicio(void* u, const XML_Char* nombre, const XML_Char** atts) {
    auto* l = static_cast<LectorXML*>(u);
    if (l->terminado || l->error) return;
    if (l->profundidad >= kMaxProfundidad) {
      l->Abortar(fmt::format("el documento anida elementos a más de {} niveles", kMaxProfundidad));
      return;
    }
    if (l->profundidad == 0) {
      const std::string_view local = nombreLocal(nombre);
      if (local != l->forma.raiz) {
        l->Abortar(fmt::format("se esperaba el elemento <{}> y vino <{}>", l->forma.raiz,
                               acotar(nombre, kMaxTextoMostrado)));
        return;
      }
      l->atributosRaiz = atributosDe(atts, l->forma.atributosRaiz, l->forma.maxValor);
    } else if (l->profundidad == 1 && nombreLocal(nombre) == l->forma.hijo) {
      l->hijos.push_back(atributosDe(atts, l->forma.atributosHijo,
                                         l->forma.maxValorHijo ? l->forma.maxValorHijo
                                                               : l->forma.maxValor));
      if (l->hijos.size() > l->forma.maxHijos) {
        l->Terminar();
        return;
      }
    }
    ++l->profundidad;
  }

  static void Fin(void* u, const XML_Char*) {
    auto* l = static_cast<LectorXML*>(u);
    if (l->terminado || l->error) return;
    if (--l->profundidad == 0) l->Terminar();
  }

  static void Declaracion(void* u, const XML_Char*, const XML_Char* codificacion, int) {
    auto* l = static_cast<LectorXML*>(u);
    if (codificacion != nullptr && !texto::IgualesSinCaja(codificacion, "utf-8")) {
      l->Abortar(fmt::format("el documento declara la codificación {} y sólo se acepta UTF-8",
                             Citar(acotar(codificacion, kMaxTextoMostrado))));
    }
  }

  static void Doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<LectorXML*>(u)->Abortar("el documento trae una declaración DOCTYPE y no se acepta");
  }

  // A byte-order mark of UTF-16 or UTF-32: the parser would follow it and
  // read the document in that encoding.
  static Resultado<> revisarMarca(std::string_view inicio) {
    if (inicio.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)) ||
        inicio.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) {
      return Fallo("el documento empieza con la marca de orden de bytes de UTF-32 y sólo se "
                   "acepta UTF-8");
    }
    if (inicio.starts_with("\xFE\xFF") || inicio.starts_with("\xFF\xFE")) {
      return Fallo("el documento empieza con la marca de orden de bytes de UTF-16 y sólo se "
                   "acepta UTF-8");
    }
    return {};
  }

  Resultado<> Resultado_(XML_Status estado) {
    if (terminado && !error) return {};
    if (error) return Fallo(*error);
    if (cuenta_.excedida) {
      return Fallo(fmt::format("leer el documento pide más de {} MiB de memoria",
                               kMaxMemoriaParser / (std::size_t{1024} * 1024)));
    }
    if (estado != XML_STATUS_ERROR) return Fallo("el documento terminó antes del elemento raíz");
    return Fallo(fmt::format("{} (línea {}, columna {})", XML_ErrorString(XML_GetErrorCode(parser)),
                             XML_GetCurrentLineNumber(parser),
                             XML_GetCurrentColumnNumber(parser) + 1));
  }

  // The parser's own buffer for a document of `largo` bytes, to be written by
  // the caller and read with LeerBuffer; null when it cannot be had.
  char* Buffer(std::size_t largo) {
    if (parser == nullptr || largo > static_cast<std::size_t>(INT_MAX) - kTrozo) return nullptr;
    cuenta_.sinContar = true;
    buffer = static_cast<char*>(XML_GetBuffer(parser, static_cast<int>(std::max<std::size_t>(largo, 1))));
    cuenta_.sinContar = false;
    return buffer;
  }
  char* buffer = nullptr;

  // Reads the `largo` bytes written into Buffer.
  Resultado<> LeerBuffer(std::size_t largo) {
    if (auto r = revisarMarca(std::string_view(buffer, std::min<std::size_t>(largo, 4))); !r) {
      return r;
    }
    const auto estado = XML_ParseBuffer(parser, static_cast<int>(largo), XML_TRUE);
    return Resultado_(estado);
  }

  Resultado<> Leer(std::string_view xml) {
    if (parser == nullptr) return Fallo("no se pudo crear el lector de XML");
    if (auto r = revisarMarca(xml.substr(0, 4)); !r) return r;
    // The document's bytes are taken as UTF-8 whatever it declares; the
    // declaration handler refuses any other declared encoding.
    XML_Status estado = XML_STATUS_OK;
    do {
      const std::string_view trozo = xml.substr(0, kTrozo);
      xml.remove_prefix(trozo.size());
      estado = XML_Parse(parser, trozo.data(), static_cast<int>(trozo.size()),
                         xml.empty() ? XML_TRUE : XML_FALSE);
    } while (estado == XML_STATUS_OK && !xml.empty());
    return Resultado_(estado);
  }
};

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
  if (texto.empty()) return 0LL;
  std::string_view s = utf8::RecortarBlancos(texto);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s = {};  // one sign only
  }
  long long v = 0;
  const auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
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
Resultado<> decodificarEnLector(LectorXML& l, std::string&& b64, std::size_t& largo,
                                bool& errorBase64) {
  errorBase64 = false;
  char* buffer = l.Buffer(base64::LargoMaximoDecodificado(b64.size()));
  if (buffer == nullptr) return Fallo("no se pudo preparar el lector de XML");
  auto n = base64::DecodificarEn(b64, base64::Alfabeto::Estandar, true,
                                 reinterpret_cast<uint8_t*>(buffer));
  std::string().swap(b64);
  if (!n) {
    errorBase64 = true;
    return Fallo(n.error());
  }
  largo = *n;
  return {};
}

// Base64 decoded straight into the reader's buffer, then the XML.
Resultado<> leerB64(LectorXML& l, std::string&& b64, bool& errorBase64) {
  std::size_t largo = 0;
  if (auto r = decodificarEnLector(l, std::move(b64), largo, errorBase64); !r) return r;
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

Resultado<Envelope> leerEnvelopeB64(std::string&& b64, bool& errorBase64) {
  LectorXML l(formaEnvelope());
  if (auto r = leerB64(l, std::move(b64), errorBase64); !r) return Fallo(r.error());
  return envelopeDe(l);
}

Resultado<Manifest> leerManifestB64(std::string&& b64, bool& errorBase64) {
  LectorXML l(formaManifest());
  if (auto r = leerB64(l, std::move(b64), errorBase64); !r) return Fallo(r.error());
  return manifestDe(l);
}

Resultado<> revisarEntradas(const Envelope& e) {
  if (e.Entries.size() > kMaxEntradasEnvelope) {
    return Fallo(fmt::format("el envelope trae más de {} entradas: no se puede firmar",
                             kMaxEntradasEnvelope));
  }
  return {};
}

Resultado<> revisarConteos(const Manifest& m) {
  const auto items = static_cast<long long>(m.Items.size());
  const auto maximo = static_cast<long long>(kMaxDocumentosTanda);
  if (items == 0) return Fallo("el manifiesto no trae ningún documento");
  if (m.Count > maximo || items > maximo) {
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

template <class Contenedor>
Resultado<> tolerante(std::string_view texto, Contenedor& destino) {
  texto = utf8::RecortarBlancos(texto);
  if (texto.empty()) return Fallo("vacío");
  using base64::Alfabeto;
  static constexpr std::pair<Alfabeto, bool> kVariantes[] = {
      {Alfabeto::Estandar, true}, {Alfabeto::Estandar, false},
      {Alfabeto::URL, true},      {Alfabeto::URL, false}};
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
  return Fallo(r.error());
}

}  // namespace

Resultado<Bytes> decodificarB64Tolerante(std::string_view texto) {
  Bytes out;
  if (auto r = tolerante(texto, out); !r) return Fallo(r.error());
  return out;
}

Resultado<> decodificarB64Tolerante(std::string_view texto, std::string& destino) {
  return tolerante(texto, destino);
}

}  // namespace sellomar::storage
