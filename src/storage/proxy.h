// Which proxy carries the request to a server URL: the environment's proxy
// variables first; when they name none, the desktop's proxy settings (read by
// a platform reader behind a seam); a loopback URL always goes direct.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sellomar::storage {

// The proxy variables of the environment, read with curl's precedence; an
// unset variable is empty.
struct VariablesDeProxy {
  std::string http = {};         // http_proxy (the upper-case form is not read, as curl does not)
  std::string https = {};        // https_proxy, else HTTPS_PROXY
  std::string todos = {};        // all_proxy, else ALL_PROXY
  std::string excepciones = {};  // no_proxy, else NO_PROXY

  // Whether any variable names a proxy (NO_PROXY alone names none).
  bool NombraAlguno() const { return !http.empty() || !https.empty() || !todos.empty(); }
};

// Where the proxy settings came from.
enum class OrigenDelProxy {
  Ninguno,     // nothing configured, or a loopback URL
  Entorno,     // the proxy variables
  Escritorio,  // the desktop's proxy settings
  Script,      // the desktop's automatic configuration script
};

// What the platform reader answers for one URL: the proxies to try, in
// order, as URLs ("direct://" for a direct connection), and where they came
// from (Escritorio, Script, or Ninguno when nothing is configured).
struct ProxiesDelSistema {
  std::vector<std::string> proxies;
  OrigenDelProxy origen = OrigenDelProxy::Ninguno;
  // Why there is no answer, when the settings could not be read in time.
  std::string nota;
};

// The platform's reader of the desktop's settings; empty where there is none.
using LectorDeProxies = std::function<ProxiesDelSistema(const std::string& url)>;

struct EleccionDeProxy {
  std::string proxy;  // the proxy URL handed to curl, credentials included; empty: direct
  OrigenDelProxy origen = OrigenDelProxy::Ninguno;
  // Why the connection is direct, when that is not simply what the origin
  // said: "dirección local", "NO_PROXY".
  std::string nota;

  bool operator==(const EleccionDeProxy&) const = default;
};

// The decision for one URL.
EleccionDeProxy ElegirProxy(const std::string& url, const VariablesDeProxy& entorno,
                            const LectorDeProxies& sistema);

// The proxy URL without any user or password, for logs and reports.
std::string ProxySinCredenciales(const std::string& proxy);

// One line for a log or a report: "http://proxy:3128 (configuración del
// escritorio)", "directo (dirección local)"; never shows credentials.
std::string DescribirProxy(const EleccionDeProxy& e);

// The host of an absolute URL, lower case, without brackets or port.
std::string HostDeURL(const std::string& url);

// localhost, *.localhost, 127.0.0.0/8 and ::1.
bool EsLoopback(const std::string& host);

// Whether a NO_PROXY list (names, domains, "*", IP addresses, IPv4 ranges
// a.b.c.d/n) covers `host`.
bool CubiertoPorNoProxy(const std::string& host, const std::string& lista);

// The reader of this platform: libproxy on Linux, the system's settings on
// macOS. Each call asks anew; callers keep answers as long as they want.
LectorDeProxies LectorDelSistema();

// Chooses the proxy of each request of a session (see SesionHttp).
using ElectorDeProxy = std::function<EleccionDeProxy(const std::string& url)>;

}  // namespace sellomar::storage
