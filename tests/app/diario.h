// What the local test server's storage endpoint was told, in order.
#pragma once

#include <string>
#include <vector>

#include "servidor/servidor.h"

namespace sellomar::prueba {

// Each put as "id:word": "CERT:", "SIGS:" or the control word itself.
inline std::vector<std::string> MensajesAlStorage(const Servidor& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Diario()) {
    if (p.endpoint != "st") continue;
    const std::string palabra = p.dat.rfind("CERT:", 0) == 0   ? "CERT:"
                                : p.dat.rfind("SIGS:", 0) == 0 ? "SIGS:"
                                                               : p.dat;
    out.push_back(p.id + ":" + palabra);
  }
  return out;
}

}  // namespace sellomar::prueba
