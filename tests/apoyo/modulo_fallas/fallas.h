// The tests' side of the fault-injecting driver (libsellomar_fallas.so, see
// modulo_fallas.cpp for its switches): where it is, a scope that sets its
// switches and its call record, and the record read back.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace sellomar::prueba {

// The fault-injecting driver's path.
std::string ModuloFallas();

// The calls the driver received, one line each ("C_Login usuario=1 pin=nulo").
class Llamadas {
 public:
  explicit Llamadas(std::vector<std::string> lineas) : lineas_(std::move(lineas)) {}
  const std::vector<std::string>& Lineas() const { return lineas_; }
  // The function names alone, in order.
  std::vector<std::string> Nombres() const;
  // How many calls of one function.
  int Cuantas(const std::string& funcion) const;
  // The names of the given functions only, in order.
  std::vector<std::string> Solo(const std::vector<std::string>& funciones) const;

 private:
  std::vector<std::string> lineas_;
};

// Sets the driver's switches for its lifetime (read at the next C_Initialize)
// and a fresh call record in a temporary file; both are undone at the end.
class EntornoDeFallas {
 public:
  EntornoDeFallas() : EntornoDeFallas({}) {}
  EntornoDeFallas(std::initializer_list<std::pair<std::string, std::string>> variables);
  ~EntornoDeFallas();
  EntornoDeFallas(const EntornoDeFallas&) = delete;
  EntornoDeFallas& operator=(const EntornoDeFallas&) = delete;

  // Changes or adds one switch.
  void Fijar(const std::string& variable, const std::string& valor);
  // The calls recorded so far.
  Llamadas Leer() const;
  // Empties the record.
  void Olvidar() const;

 private:
  std::map<std::string, std::string> variables_;
  std::string archivo_;
};

}  // namespace sellomar::prueba
