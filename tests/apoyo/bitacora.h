// The log's entries written while a Bitacora lives: the logger writes to a
// temporary file meanwhile (standard error again afterwards), and the entries
// are read back as given to log::Escribir, without the date that starts each.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "comun/log.h"

namespace sellomar::prueba {

class Bitacora {
 public:
  Bitacora() : archivo_(std::tmpfile()) {
    if (archivo_ != nullptr) log::UsarDescriptor(fileno(archivo_));
  }
  ~Bitacora() {
    log::UsarDescriptor(STDERR_FILENO);
    if (archivo_ != nullptr) std::fclose(archivo_);
  }
  Bitacora(const Bitacora&) = delete;
  Bitacora& operator=(const Bitacora&) = delete;

  // Every entry so far, in order; an entry's continuation lines (they start
  // with a tab) stay in it after a line feed.
  std::vector<std::string> Entradas() const {
    std::vector<std::string> entradas;
    const std::string texto = Leer();
    const size_t prefijo = log::Prefijo().size();
    size_t inicio = 0;
    while (inicio < texto.size()) {
      size_t fin = texto.find('\n', inicio);
      if (fin == std::string::npos) fin = texto.size();
      const std::string linea = texto.substr(inicio, fin - inicio);
      if (!linea.empty() && linea[0] == '\t' && !entradas.empty()) {
        entradas.back() += "\n" + linea;
      } else {
        entradas.push_back(linea.size() >= prefijo ? linea.substr(prefijo) : linea);
      }
      inicio = fin + 1;
    }
    return entradas;
  }

  // The entries, one per line.
  std::string Texto() const {
    std::string s;
    for (const auto& e : Entradas()) s += e + "\n";
    return s;
  }

  // Forgets what was written so far.
  void Olvidar() {
    if (archivo_ == nullptr) return;
    (void)ftruncate(fileno(archivo_), 0);
    (void)lseek(fileno(archivo_), 0, SEEK_SET);
  }

 private:
  std::string Leer() const {
    std::string texto;
    if (archivo_ == nullptr) return texto;
    struct stat st {};
    if (fstat(fileno(archivo_), &st) != 0) return texto;
    texto.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = pread(fileno(archivo_), texto.data(), texto.size(), 0);
    texto.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return texto;
  }

  std::FILE* archivo_;
};

}  // namespace sellomar::prueba
