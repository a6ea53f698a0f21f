// Registration of the application bundle for the kyvfirma:// scheme.
#pragma once

#include <string>
#include <string_view>

#include "comun/error.h"

namespace sellomar::app {

// The system's Launch Services registration tool.
inline constexpr std::string_view kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/"
    "lsregister";

// Registers again the bundle that holds the running executable.
Resultado<> registerURIScheme();

// The same for a given executable path, with a given registration tool.
Resultado<> registrarBundle(const std::string& herramienta, const std::string& ejecutable);

// The folder three levels above a file (its folder's grandparent); going up
// stops at "/".
std::string carpetaDelBundle(const std::string& ejecutable);

}  // namespace sellomar::app
