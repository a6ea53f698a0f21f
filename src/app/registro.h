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
// desktop entry (registrarEntrada).
Resultado<> registerURIScheme();

// The desktop entry that starts `ejecutable` with a link.
std::string EntradaDeEscritorio(const std::string& ejecutable);

// Writes that entry as sellomar.desktop into `carpetaApps` (created when
// missing) and runs `herramienta default sellomar.desktop
// x-scheme-handler/kyvfirma`.
Resultado<> registrarEntrada(const std::string& herramienta, const std::string& ejecutable,
                             const std::string& carpetaApps);

// The same for a given executable path, with a given registration tool.
Resultado<> registrarBundle(const std::string& herramienta, const std::string& ejecutable);

// The running executable's full path.
Resultado<std::string> rutaDelEjecutable();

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
