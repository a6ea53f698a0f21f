/*
 * Builds a run's settings in two layers: the values from config first, then the environment
 * variables and the desktop's proxy reader on top. Each call returns a new value holding copies of
 * the variables, so a later change to the environment does not reach settings already built.
 */
#include "app/ajustes.h"

#include <cstdlib>

#include "comun/config.h"

namespace sellomar::app {
namespace {

std::string variable(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v != nullptr ? v : "";
}

// The lower-case form first, as curl reads them.
std::string variable(const char* minuscula, const char* mayuscula) {
  // A lower-case variable set to nothing counts as unset: with https_proxy empty and
  // HTTPS_PROXY=x, the result is x.
  std::string v = variable(minuscula);
  return v.empty() && mayuscula != nullptr ? variable(mayuscula) : v;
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
  a.entorno.home = variable("HOME");
  a.entorno.xdgStateHome = variable("XDG_STATE_HOME");
  a.entorno.xdgDataHome = variable("XDG_DATA_HOME");
  a.entorno.xdgRuntimeDir = variable("XDG_RUNTIME_DIR");
  a.entorno.tmpdir = variable("TMPDIR");
  // No upper-case fallback here: curl ignores HTTP_PROXY, because a CGI server fills it from the
  // request's Proxy header.
  a.entorno.proxy.http = variable("http_proxy");
  a.entorno.proxy.https = variable("https_proxy", "HTTPS_PROXY");
  a.entorno.proxy.todos = variable("all_proxy", "ALL_PROXY");
  a.entorno.proxy.excepciones = variable("no_proxy", "NO_PROXY");
  a.lectorDeProxies = storage::LectorDelSistema();
  return a;
}

}  // namespace sellomar::app
