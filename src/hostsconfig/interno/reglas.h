// The steps of reading the hosts file, each checkable alone: the ownership
// rule, the split into entries and their cleaning.
//
// Internal to the hosts file reader (and its tests).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"
#include "hostsconfig/hostsconfig.h"

namespace sellomar::hostsconfig {

// The ownership and permission rule for one object, from a status query that
// does not follow links: `modo` carries the object's kind and permission bits.
Resultado<> soloLoEscribeRoot(uid_t duenio, mode_t modo);

// The entries of the file's text: a "#" starts a remark that runs to the end
// of its line; entries are separated by white space, commas and semicolons.
std::vector<std::string> hostsDeTexto(std::string_view texto);

// Trims the entries and drops empty ones and those with control characters;
// the lines say what was dropped and, when any is left, list the result.
Lectura limpiar(const std::vector<std::string>& lista, const std::string& ruta);

}  // namespace sellomar::hostsconfig
