// Registration of the application bundle for the kyvfirma:// scheme.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"

namespace sellomar::app {

// The system's Launch Services registration tool.
inline constexpr std::string_view kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/"
    "lsregister";

// The XDG tool that chooses the default handler of a scheme (looked up in PATH)
// and the name of our desktop entry.
inline constexpr std::string_view kXdgMime = "xdg-mime";
inline constexpr std::string_view kEntradaDeEscritorio = "sellomar.desktop";

// Makes the running executable the handler of kyvfirma:// links: on macOS by
// registering again the bundle that holds it, elsewhere through the user's
// desktop entry (registrarEntrada) in the data folder that the environment's
// values give (carpetaDeDatos), with `herramientaXdg` as the handler tool.
Resultado<> registerURIScheme(const std::string& herramientaXdg, const std::string& xdgDataHome,
                              const std::string& home);

// The user's data folder, as XDG rules it: $XDG_DATA_HOME when absolute (a
// relative value is ignored), else ~/.local/share; an error without either.
Resultado<std::string> carpetaDeDatos(const std::string& xdgDataHome, const std::string& home);

// The desktop entry that starts `ejecutable` with a link.
std::string EntradaDeEscritorio(const std::string& ejecutable);

// Writes that entry as sellomar.desktop into `carpetaApps` (created when
// missing; the entry replaced, never written through a link) and runs
// `herramienta default sellomar.desktop x-scheme-handler/kyvfirma`. A path
// the entry cannot carry (a "%", a control character) is refused.
Resultado<> registrarEntrada(const std::string& herramienta, const std::string& ejecutable,
                             const std::string& carpetaApps);

// The same for a given executable path, with a given registration tool.
Resultado<> registrarBundle(const std::string& herramienta, const std::string& ejecutable);

// Runs `herramienta` (a path, or a name looked up in PATH) with its arguments,
// without a shell, and gathers its standard output and error in `salida`. The
// error describes how it ended when it could not start or did not end with
// status 0.
Resultado<> correr(const std::string& herramienta, const std::vector<std::string>& args,
                   std::string& salida);

// The folder three levels above a file (its folder's grandparent); going up
// stops at "/".
std::string carpetaDelBundle(const std::string& ejecutable);

}  // namespace sellomar::app
