// The installation's authorized hosts file (root-owned, read once per link).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"

namespace sellomar::hostsconfig {

// Entries of the file at its build-time path. Never fails: any problem is
// logged and gives an empty list.
std::vector<std::string> Leer();
std::vector<std::string> leerArchivo(const std::string& ruta);

// The ownership and permission rule for one object, from a status query that
// does not follow links: `modo` carries the object's kind and permission bits.
Resultado<> soloLoEscribeRoot(uid_t duenio, mode_t modo);

std::vector<std::string> hostsDeTexto(std::string_view texto);
std::vector<std::string> limpiar(const std::vector<std::string>& lista, const std::string& ruta);

}  // namespace sellomar::hostsconfig
