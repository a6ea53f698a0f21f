// Reading the envelope and the manifest from XML, and judging them.
#include "storage/sobre.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>

#include "comun/base64.h"
#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/texto.h"
#include "comun/utf8.h"

namespace sellomar::storage {

const Error ErrServidorNoSoporta = Error::Centinela(
    fmt::format("el servidor no soporta esta versión del firmador ({} {}): todavía manda el "
                "documento completo. Contactá a soporte para que actualicen el sistema",
                kProducto, kVersion));

std::pair<std::string, bool> Envelope::Get(std::string_view clave) const {
  for (const auto& e : Entries) {
    if (e.K == clave) {
      auto v = texto::DesescaparConsulta(e.V);
      return {v ? std::move(*v) : e.V, true};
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

using Atributos = std::vector<std::pair<std::string, std::string>>;

// Attributes by local name; when two share a local name the later one counts.
Atributos atributosDe(const XML_Char** atts) {
  Atributos out;
  for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    const std::string local(nombreLocal(atts[i]));
    std::erase_if(out, [&](const auto& a) { return a.first == local; });
    out.emplace_back(local, atts[i + 1]);
  }
  return out;
}

std::string atributo(const Atributos& a, std::string_view nombre) {
  for (const auto& [n, v] : a) {
    if (n == nombre) return v;
  }
  return "";
}

// Reads the root element and its direct children of one name; stops at the
// end of the root. No DTD, no entities beyond the predefined ones, UTF-8 only.
struct LectorXML {
  LectorXML(std::string_view r, std::string_view h) : raiz(r), hijo(h) {}
  std::string_view raiz;
  std::string_view hijo;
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

  static void Inicio(void* u, const XML_Char* nombre, const XML_Char** atts) {
    auto* l = static_cast<LectorXML*>(u);
    if (l->profundidad == 0) {
      const std::string_view local = nombreLocal(nombre);
      if (local != l->raiz) {
        l->Abortar(fmt::format("se esperaba el elemento <{}> y vino <{}>", l->raiz, nombre));
        return;
      }
      l->atributosRaiz = atributosDe(atts);
    } else if (l->profundidad == 1 && nombreLocal(nombre) == l->hijo) {
      l->hijos.push_back(atributosDe(atts));
    }
    ++l->profundidad;
  }

  static void Fin(void* u, const XML_Char*) {
    auto* l = static_cast<LectorXML*>(u);
    if (--l->profundidad == 0) {
      l->terminado = true;
      XML_StopParser(l->parser, XML_FALSE);  // what follows the root is not read
    }
  }

  static void Declaracion(void* u, const XML_Char*, const XML_Char* codificacion, int) {
    auto* l = static_cast<LectorXML*>(u);
    if (codificacion != nullptr && !texto::IgualesSinCaja(codificacion, "utf-8")) {
      l->Abortar(fmt::format("el documento declara la codificación {} y sólo se acepta UTF-8",
                             Citar(codificacion)));
    }
  }

  static void Doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<LectorXML*>(u)->Abortar("el documento trae una declaración DOCTYPE y no se acepta");
  }

  Resultado<> Leer(std::string_view xml) {
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return Fallo("documento demasiado grande");
    // The document's bytes are taken as UTF-8 whatever it declares; the
    // declaration handler refuses any other declared encoding.
    parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return Fallo("no se pudo crear el lector de XML");
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> guarda(
        parser, &XML_ParserFree);
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &LectorXML::Inicio, &LectorXML::Fin);
    XML_SetXmlDeclHandler(parser, &LectorXML::Declaracion);
    XML_SetStartDoctypeDeclHandler(parser, &LectorXML::Doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const auto estado = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    if (terminado && !error) return {};
    if (error) return Fallo(*error);
    if (estado == XML_STATUS_OK) return Fallo("el documento terminó antes del elemento raíz");
    return Fallo(fmt::format("{} (línea {}, columna {})", XML_ErrorString(XML_GetErrorCode(parser)),
                             XML_GetCurrentLineNumber(parser),
                             XML_GetCurrentColumnNumber(parser) + 1));
  }
};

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
    return Fallo(fmt::format("el atributo n no es un número entero: {}", Citar(texto)));
  }
  return v;
}

}  // namespace

Resultado<Envelope> leerEnvelope(std::string_view xml) {
  LectorXML l("op", "e");
  if (auto r = l.Leer(xml); !r) return Fallo(r.error());
  Envelope e;
  e.Version = atributo(l.atributosRaiz, "v");
  for (const auto& a : l.hijos) e.Entries.push_back({atributo(a, "k"), atributo(a, "v")});
  return e;
}

Resultado<Manifest> leerManifest(std::string_view xml) {
  LectorXML l("batch", "d");
  if (auto r = l.Leer(xml); !r) return Fallo(r.error());
  Manifest m;
  m.Version = atributo(l.atributosRaiz, "v");
  auto n = leerEntero(atributo(l.atributosRaiz, "n"));
  if (!n) return Fallo(n.error());
  m.Count = *n;
  for (const auto& a : l.hijos) m.Items.push_back({atributo(a, "fileid"), atributo(a, "id")});
  return m;
}

Resultado<> revisarConteos(const Manifest& m) {
  const auto items = static_cast<long long>(m.Items.size());
  const auto maximo = static_cast<long long>(kMaxDocumentosTanda);
  if (items == 0) return Fallo("el manifiesto no trae ningún documento");
  if (m.Count > maximo || items > maximo) {
    return Fallo(fmt::format("el manifiesto pide firmar {} documentos y el máximo es {}",
                             std::max(m.Count, items), maximo));
  }
  if (m.Count == 0 || m.Count == items) return {};
  return Fallo(fmt::format("el manifiesto dice {} documentos pero trae {}", m.Count, items));
}

Resultado<Bytes> decodificarB64Tolerante(std::string_view texto) {
  texto = utf8::RecortarBlancos(texto);
  if (texto.empty()) return Fallo("vacío");
  using base64::Alfabeto;
  static constexpr std::pair<Alfabeto, bool> kVariantes[] = {
      {Alfabeto::Estandar, true}, {Alfabeto::Estandar, false},
      {Alfabeto::URL, true},      {Alfabeto::URL, false}};
  Resultado<Bytes> r = Fallo("vacío");
  for (const auto& [alfabeto, relleno] : kVariantes) {
    r = base64::Decodificar(texto, alfabeto, relleno);
    if (r) return r;
  }
  return r;
}

}  // namespace sellomar::storage
