/*
 * Turns a sign link into checked parameters and decides which servers they may name. Parse splits
 * the link, takes the query values into Params and returns them only once validate has passed.
 * validate sends both servlet URLs through revisarServlet, which leaves the host check to
 * isAllowedServletURL and picks the error text. The authorized hosts live in the ListaDeHosts that
 * the caller passes in, so installation entries must be added with AgregarHostsAutorizados before
 * a link that needs them is parsed.
 */
#include "uri/parse.h"

#include <unordered_set>

#include <fmt/format.h>

#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/texto.h"
#include "comun/utf8.h"
#include "url.h"

namespace sellomar::uri {
namespace {

// "^[A-Za-z0-9]+$": one or more ASCII letters and digits, nothing else.
bool alfanumerico(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The scheme rule: "https", or "http" for a local host.
bool esquemaPermitido(const URL& u) {
  // PartirURL has already lower-cased the scheme, so exact comparison is enough; a URL without a
  // scheme fails both tests.
  return u.esquema == "https" || (u.esquema == "http" && EsLocal(u.host));
}

}  // namespace

bool EsLocal(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

ListaDeHosts::ListaDeHosts(std::vector<std::string> incorporados)
    : incorporados_(std::move(incorporados)), todos_(incorporados_.begin(), incorporados_.end()) {}

Resultado<Params> Parse(const ListaDeHosts& hosts, std::string_view link) {
  if (link.size() < kPrefijoLink.size() || !link.starts_with(kPrefijoLink)) {
    return Fallo(fmt::format("scheme inválido, se esperaba {}://", kEsquemaLink));
  }
  const std::string texto = "https://" + std::string(link.substr(kPrefijoLink.size()));
  auto u = PartirURL(texto);
  if (!u) return Fallo(Error("URI malformada: " + u.error().mensaje(), u.error()));

  Params p;
  // Taken from hostPuerto and not from host, so that a port is not silently dropped: "sign:80"
  // becomes an unknown operation that validate refuses.
  std::string_view op = u->hostPuerto;
  while (op.starts_with('/')) op.remove_prefix(1);
  while (op.ends_with('/')) op.remove_suffix(1);
  p.Op = op.empty() ? "sign" : std::string(op);

  auto valores = PrimerosValores(u->consulta);
  // Moves the value out of the map, so a key can be taken once. A missing key gives an empty
  // string, which validate reports for the required ones.
  auto tomar = [&valores](const char* clave) {
    auto it = valores.find(clave);
    return it == valores.end() ? std::string() : std::move(it->second);
  };
  p.Ver = tomar("ver");
  p.FileID = tomar("fileid");
  p.Manifest = tomar("manifest");
  p.RtServlet = tomar("rtservlet");
  p.StServlet = tomar("stservlet");
  p.SessionID = tomar("id");
  p.Keystore = tomar("keystore");

  if (auto r = p.validate(hosts); !r) return Fallo(r.error());
  return p;
}

// Ver and Keystore are not judged, and the identifier that belongs to the other operation is
// ignored.
Resultado<> Params::validate(const ListaDeHosts& hosts) const {
  if (Op == "sign") {
    if (FileID.empty()) return Fallo("falta parámetro 'fileid'");
    if (!alfanumerico(FileID)) {
      return Fallo(fmt::format("fileid debe ser alfanumérico puro (sin guiones ni puntos): {}",
                               Citar(FileID)));
    }
  } else if (Op == "batch") {
    if (Manifest.empty()) return Fallo("falta parámetro 'manifest'");
    if (!alfanumerico(Manifest)) {
      return Fallo(fmt::format("manifest debe ser alfanumérico puro: {}", Citar(Manifest)));
    }
  } else {
    return Fallo(fmt::format("operación desconocida: {} (se esperaba sign o batch)", Citar(Op)));
  }
  if (SessionID.empty()) return Fallo("falta parámetro 'id'");
  if (!alfanumerico(SessionID)) {
    return Fallo(fmt::format("id debe ser alfanumérico puro: {}", Citar(SessionID)));
  }
  if (RtServlet.empty()) return Fallo("falta parámetro 'rtservlet'");
  if (auto r = revisarServlet(hosts, "rtservlet", RtServlet); !r) return r;
  if (StServlet.empty()) return Fallo("falta parámetro 'stservlet'");
  if (auto r = revisarServlet(hosts, "stservlet", StServlet); !r) return r;
  return {};
}

std::string Params::ServidorHost() const {
  auto u = PartirURL(StServlet);
  return u ? u->host : std::string();
}

std::string Params::ClaveDeSesion() const {
  auto u = PartirURL(StServlet);
  if (!u || u->host.empty()) return {};
  std::string host = u->host;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // validarPuerto accepts leading zeros, so they are stripped here; the last digit stays, and "00"
  // ends as "0".
  std::string puerto = u->puerto;
  while (puerto.size() > 1 && puerto.front() == '0') puerto.erase(0, 1);
  if (puerto.empty()) puerto = u->esquema == "http" ? "80" : u->esquema == "https" ? "443" : "";
  return u->esquema + "://" + host + ":" + puerto + "\n" + SessionID;
}

Resultado<> revisarServlet(const ListaDeHosts& hosts, std::string_view nombre,
                           std::string_view url) {
  auto u = PartirURL(url);
  if (!u || u->host.empty()) {
    return Fallo(fmt::format("{} no es una URL válida: {}", nombre, Citar(url)));
  }
  if (esquemaPermitido(*u)) {
    // The URL has parsed and its scheme is accepted, so false here means that the host is not on
    // the list. Local hosts must be listed too.
    if (isAllowedServletURL(hosts, url)) return {};
    return Fallo(fmt::format(
        "el servidor {} no está autorizado en esta versión del Sellomar ({}). Si es el servidor "
        "de tu municipio, hace falta una versión que lo incluya; si no lo reconocés, NO firmes: "
        "cancelá y avisá a sistemas",
        Citar(u->host), nombre));
  }
  return Fallo(fmt::format("{} debe ser HTTPS (o localhost para pruebas): {}", nombre, Citar(url)));
}

bool isAllowedServletURL(const ListaDeHosts& hosts, std::string_view url) {
  auto u = PartirURL(url);
  if (!u || u->host.empty() || !esquemaPermitido(*u)) return false;
  // The whole host must match an entry byte for byte: a subdomain of an entry does not match, nor
  // does a different letter case.
  return yaEsta(HostsAutorizados(hosts), u->host);
}

std::vector<std::string> HostsAutorizados(const ListaDeHosts& lista) {
  std::vector<std::string> todos = lista.incorporados_;
  todos.insert(todos.end(), lista.agregados_.begin(), lista.agregados_.end());
  return todos;
}

bool yaEsta(const std::vector<std::string>& lista, std::string_view host) {
  for (const auto& h : lista) {
    if (h == host) return true;
  }
  return false;
}

bool hostValido(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // ':' keeps out ports and IPv6 addresses, '/' whole URLs, and '*' wildcards, which the exact
  // match in yaEsta would not expand.
  if (host.find_first_of("*/\\ \t:?&=@\"'") != std::string_view::npos) return false;
  if (host.front() == '.' || host.back() == '.') return false;
  // The required dot keeps an installation from adding single-label names such as "localhost".
  return host.find('.') != std::string_view::npos;
}

std::vector<std::string> AgregarHostsAutorizados(ListaDeHosts& lista,
                                                 const std::vector<std::string>& entradas) {
  std::vector<std::string> agregados;
  // Bad or repeated entries are skipped without an error: " Firma.Ejemplo ", "firma.ejemplo" and
  // "localhost" add just "firma.ejemplo".
  for (const auto& entrada : entradas) {
    std::string host = texto::MinusculasASCII(utf8::RecortarBlancos(entrada));
    if (!hostValido(host)) continue;
    // Already authorized: built in, or added before (in this call too).
    if (!lista.todos_.insert(host).second) continue;
    // Copy first, move second: the other order would store a moved-from string.
    lista.agregados_.push_back(host);
    agregados.push_back(std::move(host));
  }
  return agregados;
}

}  // namespace sellomar::uri
