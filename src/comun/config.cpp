/*
 * Turns the build's macros into the strings and lists that the program reads at run time. Four
 * macros have no default and stop the compilation when missing; the other two fall back to an
 * empty string. Each value is a static local to its function, built on the first call and returned
 * by reference, so it is ready even for a caller that runs during static initialization.
 */
#include "comun/config.h"

#include "comun/texto.h"

#include <string_view>

#ifndef SELLOMAR_DRIVERS
#error "SELLOMAR_DRIVERS must be defined by the build"
#endif
#ifndef SELLOMAR_BUILTIN_HOSTS
#error "SELLOMAR_BUILTIN_HOSTS must be defined by the build"
#endif
#ifndef SELLOMAR_HOSTS_FILE
#error "SELLOMAR_HOSTS_FILE must be defined by the build"
#endif
#ifndef SELLOMAR_LOG_DIR
#error "SELLOMAR_LOG_DIR must be defined by the build"
#endif
#ifndef SELLOMAR_DIR_MODULOS
#define SELLOMAR_DIR_MODULOS ""
#endif
#ifndef SELLOMAR_CA_PRUEBA
#define SELLOMAR_CA_PRUEBA ""
#endif

namespace sellomar::config {
namespace {

// The elements of a CMake list ("a;b;c"), without empty ones.
std::vector<std::string> partir(std::string_view s) {
  const auto piezas = texto::Partir(s, ";");
  return {piezas.begin(), piezas.end()};
}

}  // namespace

const std::vector<std::string>& DriversConocidos() {
  static const std::vector<std::string> v = partir(SELLOMAR_DRIVERS);
  return v;
}

const std::vector<std::string>& HostsIncorporados() {
  static const std::vector<std::string> v = [] {
    auto h = partir(SELLOMAR_BUILTIN_HOSTS);
    // Added after the build's list, so the local names are present even when that list is empty.
    h.emplace_back("localhost");
    h.emplace_back("127.0.0.1");
    return h;
  }();
  return v;
}

const std::string& ArchivoHosts() {
  static const std::string s = SELLOMAR_HOSTS_FILE;
  return s;
}

const std::string& CarpetaDelLog() {
  static const std::string s = SELLOMAR_LOG_DIR;
  return s;
}

const std::string& CarpetaDeModulos() {
  static const std::string s = SELLOMAR_DIR_MODULOS;
  return s;
}

const std::string& CAdePrueba() {
  static const std::string s = SELLOMAR_CA_PRUEBA;
  return s;
}

}  // namespace sellomar::config
