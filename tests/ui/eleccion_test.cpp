// Which bridge the Linux program takes, and where it looks for the GTK module.
#include "ui/eleccion.h"

#include <gtest/gtest.h>

namespace sellomar::ui {
namespace {

TEST(ElegirPuente, PantallaUsableOTerminal) {
  struct Caso {
    Entorno entorno;
    bool pantalla;  // what opening the display (module included) gives
    Puente esperado;
    bool seAbrePantalla;
  };
  const char* x = ":0";
  const Caso casos[] = {
      {{nullptr, x}, true, Puente::Ventanas, true},
      {{nullptr, x}, false, Puente::Terminal, true},
      {{"", x}, true, Puente::Ventanas, true},
      {{"0", x}, true, Puente::Ventanas, true},
      {{"1", x}, true, Puente::Terminal, false},
      {{"si", x}, true, Puente::Terminal, false},
      {{"1", x}, false, Puente::Terminal, false},
      // Wayland alone is a display that may be usable.
      {{nullptr, nullptr, "wayland-0"}, true, Puente::Ventanas, true},
      {{nullptr, nullptr, nullptr, "5"}, true, Puente::Ventanas, true},
      // No display setting at all (or only empty ones): the module is not even loaded.
      {{nullptr, nullptr, nullptr, nullptr}, true, Puente::Terminal, false},
      {{nullptr, "", "", ""}, true, Puente::Terminal, false},
  };
  for (const auto& c : casos) {
    bool abierta = false;
    const Puente p = elegirPuente(c.entorno, [&] {
      abierta = true;
      return c.pantalla;
    });
    const auto texto = [](const char* v) { return v ? "'" + std::string(v) + "'" : "(nula)"; };
    const std::string nombre = "forzado=" + texto(c.entorno.forzado) +
                               " DISPLAY=" + texto(c.entorno.display) +
                               " WAYLAND_DISPLAY=" + texto(c.entorno.waylandDisplay) +
                               " WAYLAND_SOCKET=" + texto(c.entorno.waylandSocket);
    EXPECT_EQ(p, c.esperado) << nombre << " pantalla=" << c.pantalla;
    // A forced terminal, or no display, never opens the display.
    EXPECT_EQ(abierta, c.seAbrePantalla) << nombre;
  }
}

TEST(RutasDelModulo, JuntoAlProgramaYBajoSuPrefijo) {
  using V = std::vector<std::string>;
  const std::string_view carpeta = "lib/x86_64-linux-gnu/sellomar";
  EXPECT_EQ(
      rutasDelModulo("/usr/bin/sellomar", carpeta),
      (V{"/usr/bin/libsellomar_gtk.so", "/usr/lib/x86_64-linux-gnu/sellomar/libsellomar_gtk.so"}));
  EXPECT_EQ(rutasDelModulo("/home/u/build/src/app/sellomar", "lib/sellomar/"),
            (V{"/home/u/build/src/app/libsellomar_gtk.so",
               "/home/u/build/src/lib/sellomar/libsellomar_gtk.so"}));
  // A program in a top folder: its prefix is the root.
  EXPECT_EQ(rutasDelModulo("/bin/sellomar", carpeta),
            (V{"/bin/libsellomar_gtk.so", "/lib/x86_64-linux-gnu/sellomar/libsellomar_gtk.so"}));
  // Only beside the program when no folder is given or the program is at the root.
  EXPECT_EQ(rutasDelModulo("/opt/sellomar", ""), (V{"/opt/libsellomar_gtk.so"}));
  EXPECT_EQ(rutasDelModulo("/sellomar", carpeta), (V{"/libsellomar_gtk.so"}));
  // A path that is not absolute (the program's path could not be read) gives nothing.
  EXPECT_EQ(rutasDelModulo("", carpeta), V{});
  EXPECT_EQ(rutasDelModulo("sellomar", carpeta), V{});
}

}  // namespace
}  // namespace sellomar::ui
