#include "comun/config.h"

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
#ifndef SELLOMAR_CA_PRUEBA
#define SELLOMAR_CA_PRUEBA ""
#endif

namespace sellomar::config {
namespace {

// Splits a CMake list ("a;b;c"), dropping empty elements.
std::vector<std::string> Partir(std::string_view s) {
  std::vector<std::string> out;
  size_t inicio = 0;
  while (inicio <= s.size()) {
    size_t fin = s.find(';', inicio);
    if (fin == std::string_view::npos) fin = s.size();
    if (fin > inicio) out.emplace_back(s.substr(inicio, fin - inicio));
    inicio = fin + 1;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& DriversConocidos() {
  static const std::vector<std::string> v = Partir(SELLOMAR_DRIVERS);
  return v;
}

const std::vector<std::string>& HostsIncorporados() {
  static const std::vector<std::string> v = [] {
    auto h = Partir(SELLOMAR_BUILTIN_HOSTS);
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

const std::string& CAdePrueba() {
  static const std::string s = SELLOMAR_CA_PRUEBA;
  return s;
}

}  // namespace sellomar::config
