// What every part of the emulator shares: the byte string, reading a file and giving up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emulador {

using Bytes = std::vector<uint8_t>;

// Says why on standard error and ends the program with status 2.
[[noreturn]] void Morir(const std::string& motivo);

// The whole file; gives up when it cannot be read.
std::string LeerArchivo(const std::string& ruta);

}  // namespace emulador
