#include "ui/eleccion.h"

#include <string_view>

namespace sellomar::ui {

Puente elegirPuente(const char* forzado, const std::function<bool()>& abrirPantalla) {
  const std::string_view valor = forzado != nullptr ? forzado : "";
  if (!valor.empty() && valor != "0") return Puente::Terminal;
  return abrirPantalla() ? Puente::Ventanas : Puente::Terminal;
}

}  // namespace sellomar::ui
