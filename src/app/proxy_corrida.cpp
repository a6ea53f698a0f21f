/*
 * Chooses the proxy for each URL of a run, remembering one decision per server and limiting how
 * long the desktop's settings may hold it up. The elector looks in its memory first, then calls
 * storage::ElegirProxy with the environment's variables and the time-limited reader. State lives
 * in shared pointers captured by the returned functions, so copies of them share it, and a mutex
 * guards each.
 */
#include "app/proxy_corrida.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "app/plazos.h"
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

// Whether a question was left behind.
struct Retenido {
  std::mutex mu;
  std::string nota;  // empty while none was
};

}  // namespace

storage::LectorDeProxies LectorConPlazo(storage::LectorDeProxies lector, std::chrono::milliseconds plazo,
                                        std::function<bool()> interrumpido) {
  if (!lector) return lector;
  auto retenido = std::make_shared<Retenido>();
  return [lector = std::move(lector), plazo, interrumpido = std::move(interrumpido),
          retenido](const std::string& url) {
    {
      const std::lock_guard l(retenido->mu);
      // Once one question was left behind, later ones get its note at once, with no proxies,
      // instead of waiting again and tying up another thread.
      if (!retenido->nota.empty()) return storage::ProxiesDelSistema{{}, storage::OrigenDelProxy::Ninguno,
                                                                     retenido->nota};
    }
    Tarea<storage::ProxiesDelSistema> pregunta([lector, url] { return lector(url); });
    if (pregunta.Esperar(std::chrono::steady_clock::now() + plazo, interrumpido)) return pregunta.Tomar();
    (void)pregunta.Dejar({});
    // Esperar returns false for a stop and for a time-out alike, so the stop is asked again to
    // pick the wording.
    const bool cortada = interrumpido && interrumpido();
    const std::string nota =
        cortada ? "se dejó de esperar la configuración del proxy del escritorio"
                : fmt::format("la configuración del proxy del escritorio no respondió en {:g} s",
                              static_cast<double>(plazo.count()) / 1000.0);
    const std::lock_guard l(retenido->mu);
    if (retenido->nota.empty()) retenido->nota = nota;
    return storage::ProxiesDelSistema{{}, storage::OrigenDelProxy::Ninguno, retenido->nota};
  };
}

storage::ElectorDeProxy ElectorDeLaCorrida(const Ajustes& ajustes, std::function<bool()> interrumpido) {
  auto memoria = std::make_shared<Memoria>();
  return [memoria, variables = ajustes.entorno.proxy,
          lector = LectorConPlazo(ajustes.lectorDeProxies, kPlazoDelProxy, std::move(interrumpido))](
             const std::string& url) {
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
    // emplace keeps an existing entry, so when two threads ask about the same server the first
    // decision stored stays.
    memoria->decididos.emplace(servidor, e);
    // Logged once per host, even when its schemes or ports are decided separately.
    if (memoria->anotados.insert(host).second) {
      log::Logf("proxy para {}: {}", host, storage::DescribirProxy(e));
    }
    return e;
  };
}

}  // namespace sellomar::app
