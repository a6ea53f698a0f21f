// The bounded XML reader of the retriever's documents.
#include "lector_xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "comun/formato.h"
#include "comun/texto.h"

namespace sellomar::storage {

namespace {

// The local part of an XML name: what follows "prefix:".
std::string_view nombreLocal(std::string_view nombre) {
  const auto dos = nombre.find(':');
  if (dos == std::string_view::npos || dos == 0 || dos + 1 == nombre.size()) return nombre;
  if (nombre.find(':', dos + 1) != std::string_view::npos) return nombre;
  return nombre.substr(dos + 1);
}

constexpr int kMaxProfundidad = 32;
// Documents reach the parser in pieces of this size, so that it never copies
// a whole document at once.
constexpr std::size_t kTrozo = std::size_t{256} * 1024;

thread_local CuentaDeMemoria* tCuenta = nullptr;

// Each block carries in front what it was counted for, so that a release
// knows what it gives back.
constexpr std::size_t kCabecera = alignof(std::max_align_t);

// What a block of `n` bytes really takes: the request, the header in front,
// and the allocator's own bookkeeping and rounding (8 bytes of chunk header,
// 16-byte granules, 32 bytes at least). A parser fed many distinct names
// makes millions of small blocks, for which this is most of the cost.
std::size_t costo(std::size_t n) {
  const std::size_t bruto = n + kCabecera + 8;
  return std::max<std::size_t>((bruto + 15) / 16 * 16, 32);
}

// Whether `mas` bytes more fit under the ceiling; marks it exceeded if not.
bool cabe(CuentaDeMemoria& c, std::size_t mas) {
  if (mas > c.tope - std::min(c.tope, c.enUso)) {
    c.excedida = true;
    return false;
  }
  return true;
}

void* pedirMemoria(std::size_t n) {
  CuentaDeMemoria* c = tCuenta;
  const bool contar = c != nullptr && !c->sinContar;
  const std::size_t contado = contar ? costo(n) : 0;
  if (contar && !cabe(*c, contado)) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kCabecera));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &contado, sizeof contado);
  if (contar) c->enUso += contado;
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
  // Only the document's own buffer goes uncounted; every block the parser
  // grows is counted at its new size.
  const bool contar = c != nullptr && contado > 0;
  const std::size_t nuevo = contar ? costo(n) : 0;
  if (contar && nuevo > contado && !cabe(*c, nuevo - contado)) return nullptr;
  auto* q = static_cast<unsigned char*>(std::realloc(p, n + kCabecera));
  if (q == nullptr) return nullptr;
  if (contar) {
    c->enUso = c->enUso - std::min(c->enUso, contado) + nuevo;
    std::memcpy(q, &nuevo, sizeof nuevo);
  }
  return q + kCabecera;
}

const XML_Memory_Handling_Suite kMemoria = {&pedirMemoria, &cambiarMemoria, &soltarMemoria};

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

}  // namespace

std::string acotar(std::string_view s, std::size_t maximo) {
  if (s.size() <= maximo) return std::string(s);
  std::size_t corte = maximo;
  while (corte > 0 && (static_cast<unsigned char>(s[corte]) & 0xC0) == 0x80) --corte;
  return std::string(s.substr(0, corte)) + "…";
}

LectorXML::LectorXML(Forma f) : forma(std::move(f)) {
  anterior_ = tCuenta;
  tCuenta = &cuenta_;
  parser_ = XML_ParserCreate_MM("UTF-8", &kMemoria, nullptr);
  if (parser_ == nullptr) return;
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &LectorXML::inicio, &LectorXML::fin);
  XML_SetXmlDeclHandler(parser_, &LectorXML::declaracion);
  XML_SetStartDoctypeDeclHandler(parser_, &LectorXML::doctype);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

LectorXML::~LectorXML() {
  if (parser_ != nullptr) XML_ParserFree(parser_);
  tCuenta = anterior_;
}

void LectorXML::abortar(std::string motivo) {
  if (!error_) error_ = Error(std::move(motivo));
  XML_StopParser(parser_, XML_FALSE);
}

void LectorXML::terminar() {
  terminado_ = true;
  XML_StopParser(parser_, XML_FALSE);  // what follows is not read
}

void LectorXML::inicio(void* u, const XML_Char* nombre, const XML_Char** atts) {
  auto* l = static_cast<LectorXML*>(u);
  if (l->terminado_ || l->error_) return;
  if (l->profundidad_ >= kMaxProfundidad) {
    l->abortar(fmt::format("el documento anida elementos a más de {} niveles", kMaxProfundidad));
    return;
  }
  if (l->profundidad_ == 0) {
    const std::string_view local = nombreLocal(nombre);
    if (local != l->forma.raiz) {
      l->abortar(fmt::format("se esperaba el elemento <{}> y vino <{}>", l->forma.raiz,
                             acotar(nombre, kMaxTextoMostrado)));
      return;
    }
    l->atributosRaiz = atributosDe(atts, l->forma.atributosRaiz, l->forma.maxValor);
  } else if (l->profundidad_ == 1 && nombreLocal(nombre) == l->forma.hijo) {
    l->hijos.push_back(atributosDe(atts, l->forma.atributosHijo,
                                   l->forma.maxValorHijo ? l->forma.maxValorHijo
                                                         : l->forma.maxValor));
    if (l->hijos.size() > l->forma.maxHijos) {
      l->terminar();
      return;
    }
  }
  ++l->profundidad_;
}

void LectorXML::fin(void* u, const XML_Char*) {
  auto* l = static_cast<LectorXML*>(u);
  if (l->terminado_ || l->error_) return;
  if (--l->profundidad_ == 0) l->terminar();
}

void LectorXML::declaracion(void* u, const XML_Char*, const XML_Char* codificacion, int) {
  auto* l = static_cast<LectorXML*>(u);
  if (codificacion != nullptr && !texto::IgualesSinCaja(codificacion, "utf-8")) {
    l->abortar(fmt::format("el documento declara la codificación {} y sólo se acepta UTF-8",
                           Citar(acotar(codificacion, kMaxTextoMostrado))));
  }
}

void LectorXML::doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<LectorXML*>(u)->abortar("el documento trae una declaración DOCTYPE y no se acepta");
}

namespace {

// A byte-order mark of UTF-16 or UTF-32, or a NUL byte anywhere: the parser
// would follow the mark, or guess UTF-16 or UTF-32 from "<" beside a NUL, and
// read the document in that encoding. No UTF-8 document holds a NUL.
Resultado<> revisarCodificacion(std::string_view documento) {
  const std::string_view inicio = documento.substr(0, 4);
  if (inicio.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)) ||
      inicio.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) {
    return Fallo("el documento empieza con la marca de orden de bytes de UTF-32 y sólo se "
                 "acepta UTF-8");
  }
  if (inicio.starts_with("\xFE\xFF") || inicio.starts_with("\xFF\xFE")) {
    return Fallo("el documento empieza con la marca de orden de bytes de UTF-16 y sólo se "
                 "acepta UTF-8");
  }
  if (const auto nulo = documento.find('\0'); nulo != std::string_view::npos) {
    return Fallo(fmt::format("el documento trae un byte nulo (byte {}) y sólo se acepta UTF-8",
                             nulo + 1));
  }
  return {};
}

}  // namespace

Resultado<> LectorXML::resultado(XML_Status estado) {
  if (terminado_ && !error_) return {};
  if (error_) return Fallo(*error_);
  if (cuenta_.excedida) {
    return Fallo(fmt::format("leer el documento pide más de {} MiB de memoria",
                             kMaxMemoriaParser / (std::size_t{1024} * 1024)));
  }
  if (estado != XML_STATUS_ERROR) return Fallo("el documento terminó antes del elemento raíz");
  return Fallo(fmt::format("{} (línea {}, columna {})", XML_ErrorString(XML_GetErrorCode(parser_)),
                           XML_GetCurrentLineNumber(parser_),
                           XML_GetCurrentColumnNumber(parser_) + 1));
}

char* LectorXML::Buffer(std::size_t largo) {
  if (parser_ == nullptr || largo > static_cast<std::size_t>(INT_MAX) - kTrozo) return nullptr;
  cuenta_.sinContar = true;
  buffer_ = static_cast<char*>(
      XML_GetBuffer(parser_, static_cast<int>(std::max<std::size_t>(largo, 1))));
  cuenta_.sinContar = false;
  return buffer_;
}

Resultado<> LectorXML::LeerBuffer(std::size_t largo) {
  if (auto r = revisarCodificacion(std::string_view(buffer_, largo)); !r) return r;
  const auto estado = XML_ParseBuffer(parser_, static_cast<int>(largo), XML_TRUE);
  return resultado(estado);
}

Resultado<> LectorXML::Leer(std::string_view xml) {
  if (parser_ == nullptr) return Fallo("no se pudo crear el lector de XML");
  if (auto r = revisarCodificacion(xml); !r) return r;
  // The document's bytes are taken as UTF-8 whatever it declares; the
  // declaration handler refuses any other declared encoding.
  XML_Status estado = XML_STATUS_OK;
  do {
    const std::string_view trozo = xml.substr(0, kTrozo);
    xml.remove_prefix(trozo.size());
    estado = XML_Parse(parser_, trozo.data(), static_cast<int>(trozo.size()),
                       xml.empty() ? XML_TRUE : XML_FALSE);
  } while (estado == XML_STATUS_OK && !xml.empty());
  return resultado(estado);
}

}  // namespace sellomar::storage
