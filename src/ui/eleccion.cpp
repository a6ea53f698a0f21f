#include "ui/eleccion.h"

#include <cstdlib>

namespace sellomar::ui {

namespace {

bool definida(const char* v) { return v != nullptr && *v != '\0'; }

}  // namespace

Entorno entornoActual() {
  return {std::getenv(kForzarTerminal), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
          std::getenv("WAYLAND_SOCKET")};
}

Puente elegirPuente(const Entorno& entorno, const std::function<bool()>& abrirPantalla) {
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
  const std::string_view dir = programa.substr(0, programa.rfind('/'));
  std::vector<std::string> rutas = {std::string(dir) + "/" + kModuloGtk};
  // The prefix: the program's folder's parent ("" for a program in "/bin").
  if (!dir.empty() && !carpetaInstalada.empty()) {
    const std::string_view prefijo = dir.substr(0, dir.rfind('/'));
    std::string ruta = std::string(prefijo) + "/" + std::string(carpetaInstalada);
    if (!ruta.ends_with('/')) ruta += '/';
    rutas.push_back(ruta + kModuloGtk);
  }
  return rutas;
}

}  // namespace sellomar::ui
