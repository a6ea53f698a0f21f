// What every part of the emulator shares: the byte string, reading a file and giving up.
#include "comun.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace emulador {

void Morir(const std::string& motivo) {
  (void)std::fprintf(stderr, "tarjeta_piv: %s\n", motivo.c_str());
  std::exit(2);
}

std::string LeerArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) Morir("no se puede leer " + ruta);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

}  // namespace emulador
