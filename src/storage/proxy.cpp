/*
 * Decides, for one server URL, whether the request goes direct or through a proxy, and words that
 * decision for a log. The host is cut out of the URL first, and a loopback host ends the matter.
 * Next come the environment's variables, and the desktop reader is asked only when they name no
 * proxy. The exception list is checked on both routes, before the reader is called. No state is
 * kept between calls.
 */
#include "storage/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace sellomar::storage {
namespace {

std::string minusculas(std::string_view s) {
  std::string r(s);
  // Only A to Z change, whatever the locale; bytes of UTF-8 sequences pass through untouched.
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return r;
}

std::string_view recortar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string esquemaDe(const std::string& url) {
  const auto p = url.find("://");
  return p == std::string::npos ? "" : minusculas(std::string_view(url).substr(0, p));
}

bool ipv4(const std::string& s, uint32_t& out) {
  in_addr a{};
  // Takes only the full dotted form with four parts; on failure `out` keeps its old value.
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

// A reader's entry as curl takes it; empty when curl cannot use it.
std::string proxyUsable(const std::string& p) {
  // One space, control character or DEL anywhere discards the whole entry.
  for (const unsigned char c : p) {
    if (c <= ' ' || c == 0x7f) return "";
  }
  const std::string esquema = esquemaDe(p);
  if (esquema == "socks") return "socks5://" + p.substr(p.find("://") + 3);
  static constexpr std::array kConocidos = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  for (const char* k : kConocidos) {
    if (esquema == k && p.size() > esquema.size() + 3) return p;
  }
  return "";
}

}  // namespace

std::string HostDeURL(const std::string& url) {
  auto p = url.find("://");
  std::string_view resto = p == std::string::npos ? std::string_view(url)
                                                  : std::string_view(url).substr(p + 3);
  // The path goes before the "@" is looked for, so an "@" in a path or query is not taken for the
  // end of the credentials.
  resto = resto.substr(0, resto.find_first_of("/?#"));
  if (const auto arroba = resto.rfind('@'); arroba != std::string_view::npos) {
    resto.remove_prefix(arroba + 1);
  }
  if (resto.starts_with('[')) {
    const auto cierre = resto.find(']');
    // For "[::1]:8080" the bracket closes at 4, and the three characters from 1 give "::1". IPv6
    // needs this branch because the cut at the first ":" below would leave nothing.
    return minusculas(resto.substr(1, cierre == std::string_view::npos ? resto.npos : cierre - 1));
  }
  return minusculas(resto.substr(0, resto.find(':')));
}

bool EsLoopback(const std::string& host) {
  const std::string h = minusculas(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "localhost.") return true;
  uint32_t a = 0;
  if (ipv4(h, a)) return (a >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

bool CubiertoPorNoProxy(const std::string& host, const std::string& lista) {
  const std::string h = minusculas(host);
  if (h.empty()) return false;
  std::string_view resto = lista;
  while (!resto.empty()) {
    const auto coma = resto.find(',');
    std::string_view entrada = recortar(resto.substr(0, coma));
    resto = coma == std::string_view::npos ? std::string_view() : resto.substr(coma + 1);
    // An empty entry, as in "a,,b", is skipped, so it cannot match every host.
    if (entrada.empty()) continue;
    if (entrada == "*") return true;
    std::string e = minusculas(entrada);
    if (e.starts_with('[') && e.ends_with(']')) e = e.substr(1, e.size() - 2);
    if (const auto barra = e.find('/'); barra != std::string::npos) {
      uint32_t red = 0;
      uint32_t dir = 0;
      const std::string bitsTexto = e.substr(barra + 1);
      // At most two digits reach std::stoi, so it can neither throw nor overflow.
      if (bitsTexto.empty() || bitsTexto.size() > 2 ||
          !std::all_of(bitsTexto.begin(), bitsTexto.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const int bits = std::stoi(bitsTexto);
      if (bits > 32 || !ipv4(e.substr(0, barra), red) || !ipv4(h, dir)) continue;
      // A /8 shifts by 24 and gives 0xFF000000. A /0 is set apart because shifting a 32-bit value
      // by 32 is undefined.
      const uint32_t mascara = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      if ((red & mascara) == (dir & mascara)) return true;
      continue;
    }
    while (e.starts_with('.')) e.erase(0, 1);
    if (e.empty()) continue;
    if (h == e) return true;
    // A name covers its subdomains; an address covers only itself.
    uint32_t ignorada = 0;
    // The size check comes first so that the index below cannot wrap. With the entry
    // "example.com", "api.example.com" has its dot at 15 - 11 - 1 = 3 and is covered;
    // "miexample.com" has an "i" at 1 and is not.
    if (!ipv4(e, ignorada) && h.size() > e.size() && h.ends_with(e) &&
        h[h.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

EleccionDeProxy ElegirProxy(const std::string& url, const VariablesDeProxy& entorno,
                            const LectorDeProxies& sistema) {
  const std::string host = HostDeURL(url);
  // A loopback server is this machine's: a proxy would reach its own.
  if (EsLoopback(host)) return {"", OrigenDelProxy::Ninguno, "dirección local"};
  // Once any variable names a proxy, the desktop is not consulted, even if none of them suits this
  // URL's scheme; the answer is then an empty proxy, that is, direct.
  if (entorno.NombraAlguno()) {
    const std::string esquema = esquemaDe(url);
    std::string proxy = esquema == "https" ? entorno.https : esquema == "http" ? entorno.http : "";
    if (proxy.empty()) proxy = entorno.todos;
    if (!proxy.empty() && CubiertoPorNoProxy(host, entorno.excepciones)) {
      return {"", OrigenDelProxy::Entorno, "NO_PROXY"};
    }
    return {proxy, OrigenDelProxy::Entorno, ""};
  }
  if (CubiertoPorNoProxy(host, entorno.excepciones)) return {"", OrigenDelProxy::Entorno, "NO_PROXY"};
  // Calling an empty std::function would throw.
  if (!sistema) return {"", OrigenDelProxy::Ninguno, ""};
  const ProxiesDelSistema r = sistema(url);
  for (const auto& p : r.proxies) {
    if (minusculas(p).starts_with("direct://")) return {"", r.origen, ""};
    std::string usable = proxyUsable(p);
    if (!usable.empty()) return {std::move(usable), r.origen, ""};
  }
  return {"", r.origen, r.nota};
}

std::string ProxySinCredenciales(const std::string& proxy) {
  const auto inicio = proxy.find("://");
  const size_t autoridad = inicio == std::string::npos ? 0 : inicio + 3;
  // The last "@" of the whole text: a password may hold "/" or "@", and a
  // proxy URL has no path worth keeping.
  const auto arroba = proxy.rfind('@');
  if (arroba == std::string::npos || arroba < autoridad) return proxy;
  return proxy.substr(0, autoridad) + proxy.substr(arroba + 1);
}

std::string DescribirProxy(const EleccionDeProxy& e) {
  std::string origen;
  switch (e.origen) {
    case OrigenDelProxy::Entorno:
      origen = "variables de entorno";
      break;
    case OrigenDelProxy::Escritorio:
      origen = "configuración del escritorio";
      break;
    case OrigenDelProxy::Script:
      origen = "script de configuración automática";
      break;
    case OrigenDelProxy::Ninguno:
      origen = "ningún proxy configurado";
      break;
  }
  // A note says more than the origin does, so it takes its place in the parentheses.
  if (!e.nota.empty()) origen = e.nota == "NO_PROXY" ? "NO_PROXY del entorno" : e.nota;
  if (e.proxy.empty()) return "directo (" + origen + ")";
  return ProxySinCredenciales(e.proxy) + " (" + origen + ")";
}

}  // namespace sellomar::storage
