/*
 * Chooses between desktop windows and the terminal from a snapshot of the environment, and finds
 * and loads the GTK module that draws the windows. The choice reaches the loading only through a
 * callback, so a forced terminal or a missing display never costs a dlopen. The candidate paths
 * are tried in order until one yields a matching function table, and each failure is collected
 * with its reason. The last recorded list of failures is shared state behind a mutex, replaced
 * whole and handed out as a copy.
 */
#include "ui/eleccion.h"

#include "comun/ruta.h"
#include "ui/puente_linux.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace sellomar::ui {

namespace {

bool definida(const char* v) { return v != nullptr && *v != '\0'; }

std::mutex gMuFallas;
std::vector<FallaDelModulo> gFallas;

}  // namespace

// Keeps the pointers getenv returns without copying the texts, so a later change to the
// environment may invalidate them.
Entorno entornoActual() {
  return {std::getenv(kForzarTerminal), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
          std::getenv("WAYLAND_SOCKET")};
}

Puente elegirPuente(const Entorno& entorno, const std::function<bool()>& abrirPantalla) {
  // A string_view cannot be built from a null pointer, hence the empty text for an unset variable.
  const std::string_view forzado = entorno.forzado != nullptr ? entorno.forzado : "";
  if (!forzado.empty() && forzado != "0") return Puente::Terminal;
  if (!definida(entorno.display) && !definida(entorno.waylandDisplay) &&
      !definida(entorno.waylandSocket)) {
    return Puente::Terminal;
  }
  return abrirPantalla() ? Puente::Ventanas : Puente::Terminal;
}

std::vector<std::string> rutasDelModulo(std::string_view programa,
                                        std::string_view carpetaInstalada) {
  if (!programa.starts_with('/')) return {};
  const std::string dir = ruta::Carpeta(std::string(programa));
  std::vector<std::string> rutas = {ruta::Unir(dir, kModuloGtk)};
  // The prefix: the program's folder's parent ("/" for a program in "/bin").
  if (dir != "/" && !carpetaInstalada.empty()) {
    // For "/opt/x/bin/prog" and "lib/x" this adds the module under "/opt/x/lib/x", after the one
    // in "/opt/x/bin".
    rutas.push_back(
        ruta::Unir(ruta::Unir(ruta::Carpeta(dir), std::string(carpetaInstalada)), kModuloGtk));
  }
  return rutas;
}

CargaDelModulo cargarModuloGtk(const std::vector<std::string>& rutas) {
  CargaDelModulo c;
  if (rutas.empty()) {
    c.fallas.push_back({"", "no se sabe dónde está el programa, y el módulo se busca a su lado"});
  }
  for (const std::string& ruta : rutas) {
    // Lazy binding, as the libraries the program names get: binding all of
    // GTK's symbols at once costs the PIN dialog about a fifth more time. The
    // package's dependency on GTK guarantees the symbols.
    void* modulo = dlopen(ruta.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (modulo == nullptr) {
      const char* e = dlerror();
      // The text of dlerror is copied into the entry, because later dl calls may overwrite it.
      c.fallas.push_back({ruta, e != nullptr ? e : "no carga"});
      continue;
    }
    const auto obtener = reinterpret_cast<gtk::ObtenerFunciones>(dlsym(modulo, gtk::kSimboloModulo));
    const gtk::Funciones* tabla = obtener != nullptr ? obtener() : nullptr;
    std::string razon;
    if (tabla == nullptr) {
      // Size and version are compared before any function in the table is used, since another
      // layout would make its pointers meaningless.
      razon = std::string("no entrega la tabla ") + gtk::kSimboloModulo;
    } else if (tabla->tamano != sizeof(gtk::Funciones) || tabla->version != gtk::kVersionModulo) {
      razon = "es de otra versión del programa (tabla versión " + std::to_string(tabla->version) +
              ", se esperaba " + std::to_string(gtk::kVersionModulo) + ")";
    }
    if (razon.empty()) {
      c.tabla = tabla;  // stays loaded for the rest of the run
      return c;
    }
    c.fallas.push_back({ruta, std::move(razon)});
    // The table lives inside the module and is gone after this; the reason was already built as a
    // separate string.
    dlclose(modulo);
  }
  return c;
}

void AnotarFallasDelModulo(std::vector<FallaDelModulo> fallas) {
  const std::lock_guard<std::mutex> l(gMuFallas);
  gFallas = std::move(fallas);
}

std::vector<FallaDelModulo> FallasDelModulo() {
  const std::lock_guard<std::mutex> l(gMuFallas);
  // The copy is made before the lock is released.
  return gFallas;
}

}  // namespace sellomar::ui
