#include "app/proxy_corrida.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "comun/log.h"

namespace sellomar::app {
namespace {

// "https://host:port" of an absolute URL: what one decision covers.
std::string servidorDe(const std::string& url) {
  const auto p = url.find("://");
  if (p == std::string::npos) return url;
  auto fin = url.find_first_of("/?#", p + 3);
  std::string s = url.substr(0, fin);
  const auto arroba = s.rfind('@');
  if (arroba != std::string::npos && arroba > p) s.erase(p + 3, arroba - p - 2);
  return s;
}

struct Memoria {
  std::mutex mu;
  std::map<std::string, storage::EleccionDeProxy> decididos;
  std::set<std::string> anotados;
};

}  // namespace

storage::ElectorDeProxy ElectorDeLaCorrida(const Ajustes& ajustes) {
  auto memoria = std::make_shared<Memoria>();
  return [memoria, variables = ajustes.entorno.proxy,
          lector = ajustes.lectorDeProxies](const std::string& url) {
    const std::string servidor = servidorDe(url);
    {
      const std::lock_guard l(memoria->mu);
      const auto it = memoria->decididos.find(servidor);
      if (it != memoria->decididos.end()) return it->second;
    }
    // Asked outside the lock: the desktop's reader may take a while (a script).
    storage::EleccionDeProxy e = storage::ElegirProxy(url, variables, lector);
    const std::string host = storage::HostDeURL(url);
    const std::lock_guard l(memoria->mu);
    memoria->decididos.emplace(servidor, e);
    if (memoria->anotados.insert(host).second) {
      log::Logf("proxy para {}: {}", host, storage::DescribirProxy(e));
    }
    return e;
  };
}

}  // namespace sellomar::app
