#include "app/ajustes.h"

#include <cstdlib>

#include "comun/config.h"

namespace sellomar::app {
namespace {

std::string Variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v != nullptr ? v : "";
}

}  // namespace

Ajustes AjustesDeCompilacion() {
  Ajustes a;
  a.drivers = config::DriversConocidos();
  a.hostsIncorporados = config::HostsIncorporados();
  a.archivoHosts = config::ArchivoHosts();
  a.carpetaDelLog = config::CarpetaDelLog();
  a.archivoCA = config::CAdePrueba();
  a.carpetaDeModulos = config::CarpetaDeModulos();
  return a;
}

Ajustes AjustesDelProceso() {
  Ajustes a = AjustesDeCompilacion();
  a.entorno.home = Variable("HOME");
  a.entorno.xdgStateHome = Variable("XDG_STATE_HOME");
  a.entorno.xdgDataHome = Variable("XDG_DATA_HOME");
  a.entorno.xdgRuntimeDir = Variable("XDG_RUNTIME_DIR");
  a.entorno.tmpdir = Variable("TMPDIR");
  return a;
}

}  // namespace sellomar::app
