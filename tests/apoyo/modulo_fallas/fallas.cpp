/*
 * Hands switches to the driver through the process environment and reads back the call record it
 * appends to a temporary file. Leer takes a snapshot, from which Llamadas derives names and
 * counts; later calls need another read.
 */
#include "apoyo/modulo_fallas/fallas.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace sellomar::prueba {

std::string ModuloFallas() { return SELLOMAR_MODULO_FALLAS; }

std::vector<std::string> Llamadas::Nombres() const {
  std::vector<std::string> out;
  // With no space, find gives npos and the whole line is the name; "C_Login usuario=1" gives
  // "C_Login".
  for (const auto& l : lineas_) out.push_back(l.substr(0, l.find(' ')));
  return out;
}

// Matches whole names, so C_SignInit doesn't count as C_Sign.
int Llamadas::Cuantas(const std::string& funcion) const {
  auto n = Nombres();
  return static_cast<int>(std::count(n.begin(), n.end(), funcion));
}

std::vector<std::string> Llamadas::Solo(const std::vector<std::string>& funciones) const {
  std::vector<std::string> out;
  for (const auto& n : Nombres()) {
    if (std::find(funciones.begin(), funciones.end(), n) != funciones.end()) out.push_back(n);
  }
  return out;
}

EntornoDeFallas::EntornoDeFallas(std::initializer_list<std::pair<std::string, std::string>> variables)
    : variables_(variables.begin(), variables.end()) {
  const char* tmp = getenv("TMPDIR");
  std::string plantilla = std::string(tmp && *tmp ? tmp : "/tmp") + "/sellomar-llamadas-XXXXXX";
  // Replaces the X's in place, so plantilla then holds the real path.
  int fd = mkstemp(plantilla.data());
  if (fd < 0) throw std::runtime_error("mkstemp: " + plantilla);
  close(fd);
  archivo_ = plantilla;
  // Set last, replacing any record path the caller passed.
  variables_["SELLOMAR_LLAMADAS"] = archivo_;
  for (const auto& [k, v] : variables_) setenv(k.c_str(), v.c_str(), 1);
}

EntornoDeFallas::~EntornoDeFallas() {
  for (const auto& [k, v] : variables_) unsetenv(k.c_str());
  unlink(archivo_.c_str());
}

void EntornoDeFallas::Fijar(const std::string& variable, const std::string& valor) {
  // Remembered so the destructor unsets it too.
  variables_[variable] = valor;
  setenv(variable.c_str(), valor.c_str(), 1);
}

Llamadas EntornoDeFallas::Leer() const {
  std::ifstream in(archivo_);
  std::vector<std::string> lineas;
  for (std::string l; std::getline(in, l);) lineas.push_back(l);
  return Llamadas(std::move(lineas));
}

// Truncating keeps the path valid; the driver reopens it for each line.
void EntornoDeFallas::Olvidar() const { std::ofstream(archivo_, std::ios::trunc); }

}  // namespace sellomar::prueba
