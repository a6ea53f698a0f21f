// The installation's authorized hosts file (root-owned, read once per link).
#pragma once

#include <string>
#include <vector>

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

}  // namespace sellomar::hostsconfig
