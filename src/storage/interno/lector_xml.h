// A bounded reader of the retriever's XML documents: the root element and its
// direct children of one name, nothing else. No DTD, no entities beyond the
// predefined ones, UTF-8 only, a ceiling on depth, on children and on the
// parser's own memory, so that what a server piles up costs neither time nor
// memory. Internal to the server exchange.
#pragma once

#include <expat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acotar.h"
#include "comun/error.h"

namespace sellomar::storage {

// The parser's own memory, past the document's buffer, is counted and held
// under a ceiling: a few of its structures (attribute names, the attributes of
// one tag) grow with what a document piles up, well beyond the document's size.
// The ceiling leaves room for one attribute value as long as a whole document.
inline constexpr std::size_t kMaxMemoriaParser = std::size_t{68} * 1024 * 1024;

// What is kept of an element: the values of the attributes asked for, by
// local name; when two share a local name the later one counts.
struct Atributos {
  std::vector<std::string> valores;
};

struct CuentaDeMemoria {
  std::size_t enUso = 0;
  std::size_t tope = kMaxMemoriaParser;
  bool sinContar = false;  // the document's buffer, written by the caller
  bool excedida = false;
};

// Reads the root element and its direct children of one name; stops at the
// end of the root, or at the child past `maxHijos`.
struct LectorXML {
  struct Forma {
    std::string_view raiz;
    std::vector<std::string_view> atributosRaiz;
    std::string_view hijo;
    std::vector<std::string_view> atributosHijo;
    std::size_t maxHijos;          // the reading stops at the child after these
    std::size_t maxValor;          // bytes kept of an attribute
    std::size_t maxValorHijo = 0;  // of a child's attribute, when not maxValor
  };

  explicit LectorXML(Forma f);
  ~LectorXML();
  LectorXML(const LectorXML&) = delete;
  LectorXML& operator=(const LectorXML&) = delete;

  // The parser's own buffer for a document of `largo` bytes, to be written by
  // the caller and read with LeerBuffer; null when it cannot be had.
  char* Buffer(std::size_t largo);
  // Reads the `largo` bytes written into Buffer.
  Resultado<> LeerBuffer(std::size_t largo);
  // Reads a document given whole.
  Resultado<> Leer(std::string_view xml);

  Forma forma;
  Atributos atributosRaiz;
  std::vector<Atributos> hijos;

 private:
  void abortar(std::string motivo);
  void terminar();
  Resultado<> resultado(XML_Status estado);

  static void inicio(void* u, const XML_Char* nombre, const XML_Char** atts);
  static void fin(void* u, const XML_Char* nombre);
  static void declaracion(void* u, const XML_Char* version, const XML_Char* codificacion,
                          int autonomo);
  static void doctype(void* u, const XML_Char* nombre, const XML_Char* sistema,
                      const XML_Char* publico, int subconjunto);

  CuentaDeMemoria cuenta_;
  CuentaDeMemoria* anterior_ = nullptr;
  XML_Parser parser_ = nullptr;
  char* buffer_ = nullptr;
  int profundidad_ = 0;
  bool terminado_ = false;
  std::optional<Error> error_;
};

}  // namespace sellomar::storage
