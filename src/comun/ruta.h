// File-system paths as text, cleaned lexically: repeated separators collapse,
// "." elements go, ".." removes the element before it, and no separator
// trails (except in "/" itself). Nothing here touches the file system.
#pragma once

#include <string>

namespace sellomar::ruta {

// `base` joined with `resto`, cleaned; "." when nothing is left.
std::string Unir(const std::string& base, const std::string& resto);

// The folder of a path: everything before its last element, cleaned; "." for
// a bare name and "/" for an element of the root.
std::string Carpeta(const std::string& ruta);

// The last element of a path as written ("" when the path ends in "/").
std::string Base(const std::string& ruta);

}  // namespace sellomar::ruta
