// Which native bridge the Linux program uses, decided once, at the first
// dialog: the desktop's windows when a display can be used, otherwise the
// terminal stand-in (which itself cancels the PIN and writes notices to
// standard error when there is no terminal either).
#pragma once

#include <functional>

namespace sellomar::ui {

enum class Puente { Ventanas, Terminal };

// The environment setting that forces the terminal stand-in, for scripts and tests.
inline constexpr const char* kForzarTerminal = "SELLOMAR_TERMINAL";

// `forzado` is the setting's value (null when unset): any value but empty
// and "0" forces the terminal. `abrirPantalla` opens the display and tells
// whether it can be used; it is not called when the terminal is forced.
Puente elegirPuente(const char* forzado, const std::function<bool()>& abrirPantalla);

}  // namespace sellomar::ui
