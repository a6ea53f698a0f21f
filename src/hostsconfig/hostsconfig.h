// The installation's authorized hosts file (root-owned, read once per link).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"

namespace sellomar::hostsconfig {

// What reading the file gave: its entries, and the lines the caller writes to
// the log (warnings and the list read), in order.
struct Lectura {
  std::vector<std::string> hosts;
  std::vector<std::string> lineas;
};

// Entries of the installation file at `ruta`, after the ownership rules.
// Never fails: any problem is a line and an empty list.
Lectura Leer(const std::string& ruta);

// The ownership and permission rule for one object, from a status query that
// does not follow links: `modo` carries the object's kind and permission bits.
Resultado<> soloLoEscribeRoot(uid_t duenio, mode_t modo);

std::vector<std::string> hostsDeTexto(std::string_view texto);
// Trims the entries and drops empty ones and those with control characters;
// the lines say what was dropped and, when any is left, list the result.
Lectura limpiar(const std::vector<std::string>& lista, const std::string& ruta);

}  // namespace sellomar::hostsconfig
