/*
 * Normalises paths as text through std::filesystem.
 */
#include "comun/ruta.h"

#include <filesystem>

namespace sellomar::ruta {
namespace {

namespace fs = std::filesystem;

std::string limpia(const fs::path& p) {
  fs::path r = p.lexically_normal();
  // Normalising keeps a trailing separator: "/a/b/" has no filename, so its parent "/a/b" is
  // taken. "/" has no relative part and stays whole.
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r.empty() ? "." : r.string();
}

}  // namespace

std::string Unir(const std::string& base, const std::string& resto) {
  return limpia(fs::path(base) / resto);
}

std::string Carpeta(const std::string& ruta) {
  return limpia(fs::path(limpia(ruta)).parent_path());
}

std::string Base(const std::string& ruta) { return fs::path(ruta).filename().string(); }

}  // namespace sellomar::ruta
