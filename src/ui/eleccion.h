// Which native bridge the Linux program uses, decided once, at the first
// dialog: the desktop's windows when a display can be used, otherwise the
// terminal stand-in (which itself cancels the PIN and writes notices to
// standard error when there is no terminal either).
//
// The windows live in a module of their own (kModuloGtk), loaded only then:
// runs that show nothing (--version, a refused link) and terminal runs never
// map the toolkit's libraries. A missing module, or one that does not load,
// counts as a display that cannot be used.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sellomar::ui {

enum class Puente { Ventanas, Terminal };

// The environment setting that forces the terminal stand-in, for scripts and tests.
inline constexpr const char* kForzarTerminal = "SELLOMAR_TERMINAL";

// The file name of the GTK module.
inline constexpr const char* kModuloGtk = "libsellomar_gtk.so";

// What the choice reads from the environment (null: unset).
struct Entorno {
  const char* forzado = nullptr;         // kForzarTerminal
  const char* display = nullptr;         // DISPLAY
  const char* waylandDisplay = nullptr;  // WAYLAND_DISPLAY
  const char* waylandSocket = nullptr;   // WAYLAND_SOCKET
};

// The process's own environment.
Entorno entornoActual();

// `forzado`: any value but empty and "0" forces the terminal. Without any
// display setting no display can be used either. Otherwise `abrirPantalla`
// loads the module and opens the display, and tells whether it can be used;
// it is not called in the first two cases.
Puente elegirPuente(const Entorno& entorno, const std::function<bool()>& abrirPantalla);

// Where the module is looked for, in order, given the program's own path and
// the module folder relative to the installation prefix: beside the program
// (the build tree), then below the prefix the program is installed in
// (<prefix>/bin/sellomar → <prefix>/<carpetaInstalada>/). Empty when the
// program's path is not absolute.
std::vector<std::string> rutasDelModulo(std::string_view programa,
                                        std::string_view carpetaInstalada);

// One place where the module was looked for and why it could not be used.
struct FallaDelModulo {
  std::string ruta;
  std::string razon;
};

// Loads the first of `rutas` that hands over a function table of this
// build's shape (puente_linux.h); the table (a gtk::Funciones), or null, and
// why each path before it failed (one entry, with an empty path, when there
// was no path to try). A module that loads stays loaded.
struct CargaDelModulo {
  const void* tabla = nullptr;
  std::vector<FallaDelModulo> fallas;
};
CargaDelModulo cargarModuloGtk(const std::vector<std::string>& rutas);

// What the bridge found when it last tried the module (empty when it loaded
// or was never tried), for the entry point to log and tell.
void AnotarFallasDelModulo(std::vector<FallaDelModulo> fallas);
std::vector<FallaDelModulo> FallasDelModulo();

}  // namespace sellomar::ui
