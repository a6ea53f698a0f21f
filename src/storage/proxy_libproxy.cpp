// The desktop's proxy settings on Linux through libproxy, which reads GNOME's
// and KDE's settings and runs an automatic configuration script through its
// PAC plugin. GNOME's own "mode" setting tells a script from fixed settings;
// GIO is loaded for it only when asked (libproxy's GNOME plugin has loaded it
// by then), so that runs which never ask load no GLib.
#include <dlfcn.h>
#include <proxy.h>

#include <mutex>
#include <string>

#include "storage/proxy.h"

namespace sellomar::storage {
namespace {

// GNOME's org.gnome.system.proxy "mode" ("none", "manual", "auto"); empty
// when the schema is not installed.
std::string modoDeGnome() {
  // The library stays loaded for the rest of the process, as GLib must.
  static void* gio = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (gio == nullptr) return "";
  const auto f = [](const char* nombre) { return dlsym(gio, nombre); };
  using Fuente = void* (*)();
  using Buscar = void* (*)(void*, const char*, int);
  using TieneClave = int (*)(void*, const char*);
  using Soltar = void (*)(void*);
  using Nuevo = void* (*)(const char*);
  using LeerTexto = char* (*)(void*, const char*);
  auto fuente = reinterpret_cast<Fuente>(f("g_settings_schema_source_get_default"));
  auto buscar = reinterpret_cast<Buscar>(f("g_settings_schema_source_lookup"));
  auto tieneClave = reinterpret_cast<TieneClave>(f("g_settings_schema_has_key"));
  auto soltarEsquema = reinterpret_cast<Soltar>(f("g_settings_schema_unref"));
  auto nuevo = reinterpret_cast<Nuevo>(f("g_settings_new"));
  auto leer = reinterpret_cast<LeerTexto>(f("g_settings_get_string"));
  auto liberar = reinterpret_cast<Soltar>(f("g_free"));
  auto soltarObjeto = reinterpret_cast<Soltar>(f("g_object_unref"));
  if (!fuente || !buscar || !tieneClave || !soltarEsquema || !nuevo || !leer || !liberar ||
      !soltarObjeto) {
    return "";
  }
  void* origen = fuente();
  if (origen == nullptr) return "";
  // g_settings_new aborts on a schema that is not installed: look first.
  void* esquema = buscar(origen, "org.gnome.system.proxy", 1);
  if (esquema == nullptr) return "";
  const bool tieneModo = tieneClave(esquema, "mode") != 0;
  soltarEsquema(esquema);
  if (!tieneModo) return "";
  void* ajustes = nuevo("org.gnome.system.proxy");
  if (ajustes == nullptr) return "";
  char* modo = leer(ajustes, "mode");
  std::string r = modo != nullptr ? modo : "";
  liberar(modo);
  soltarObjeto(ajustes);
  return r;
}

// libproxy's factory, made on the first question (making it loads libproxy's
// plugins) and never freed: freeing it unloads the plugins, and the PAC
// plugin's JavaScript engine keeps threads of its own that would go on
// running in unloaded code (the agent crashed on its way out). Like curl's
// global state, it lives as long as the process; one question at a time.
struct Fabrica {
  std::mutex mu;
  pxProxyFactory* px = nullptr;
  bool hecha = false;
};

Fabrica& fabrica() {
  static Fabrica* f = new Fabrica();  // never destroyed, see above
  return *f;
}

}  // namespace

LectorDeProxies LectorDelSistema() {
  return [](const std::string& url) {
    ProxiesDelSistema r;
    {
      Fabrica& f = fabrica();
      const std::lock_guard l(f.mu);
      if (!f.hecha) {
        f.hecha = true;
        f.px = px_proxy_factory_new();
      }
      if (f.px == nullptr) return r;
      char** lista = px_proxy_factory_get_proxies(f.px, url.c_str());
      if (lista == nullptr) return r;
      for (char** p = lista; *p != nullptr; ++p) r.proxies.emplace_back(*p);
      px_proxy_factory_free_proxies(lista);
    }
    const bool directo = r.proxies.empty() || r.proxies.front().starts_with("direct://");
    const std::string modo = modoDeGnome();
    if (modo == "auto") {
      r.origen = OrigenDelProxy::Script;
    } else if (modo == "manual" || !directo) {
      r.origen = OrigenDelProxy::Escritorio;
    }
    return r;
  };
}

}  // namespace sellomar::storage
