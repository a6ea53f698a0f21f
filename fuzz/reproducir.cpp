// Replays saved inputs through LLVMFuzzerTestOneInput, so a fuzz target runs
// as a plain program (and as a regression test) without libFuzzer.
//
//   fuzz_<nombre> CARPETA_O_ARCHIVO...
//
// Every regular file found (folders are walked recursively) is one input. The
// run fails when an argument cannot be read or when no input was found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio);

namespace {

bool Reproducir(const std::filesystem::path& archivo) {
  std::ifstream in(archivo, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "no se pudo leer %s\n", archivo.c_str());
    return false;
  }
  const std::vector<char> datos((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that reads past its end are caught.
  std::vector<uint8_t> copia(datos.begin(), datos.end());
  LLVMFuzzerTestOneInput(copia.empty() ? nullptr : copia.data(), copia.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  size_t entradas = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> archivos;
      for (const auto& e : fs::recursive_directory_iterator(arg, ec)) {
        if (e.is_regular_file()) archivos.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "no se pudo recorrer %s: %s\n", arg.c_str(), ec.message().c_str());
        ok = false;
      }
      std::sort(archivos.begin(), archivos.end());
      for (const auto& a : archivos) {
        ok = Reproducir(a) && ok;
        ++entradas;
      }
    } else {
      ok = Reproducir(arg) && ok;
      ++entradas;
    }
  }
  std::printf("%zu entradas reproducidas\n", entradas);
  if (entradas == 0) {
    std::fprintf(stderr, "ninguna entrada\n");
    return 1;
  }
  return ok ? 0 : 1;
}
