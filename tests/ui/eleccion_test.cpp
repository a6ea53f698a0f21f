// Which bridge the Linux program takes.
#include "ui/eleccion.h"

#include <gtest/gtest.h>

namespace sellomar::ui {
namespace {

TEST(ElegirPuente, PantallaUsableOTerminal) {
  struct Caso {
    const char* forzado;
    bool pantalla;
    Puente esperado;
    bool seAbrePantalla;
  };
  const Caso casos[] = {
      {nullptr, true, Puente::Ventanas, true},
      {nullptr, false, Puente::Terminal, true},
      {"", true, Puente::Ventanas, true},
      {"0", true, Puente::Ventanas, true},
      {"1", true, Puente::Terminal, false},
      {"si", true, Puente::Terminal, false},
      {"1", false, Puente::Terminal, false},
  };
  for (const auto& c : casos) {
    bool abierta = false;
    const Puente p = elegirPuente(c.forzado, [&] {
      abierta = true;
      return c.pantalla;
    });
    const std::string nombre = c.forzado ? c.forzado : "(sin variable)";
    EXPECT_EQ(p, c.esperado) << nombre << " pantalla=" << c.pantalla;
    // A forced terminal never opens the display.
    EXPECT_EQ(abierta, c.seAbrePantalla) << nombre;
  }
}

}  // namespace
}  // namespace sellomar::ui
