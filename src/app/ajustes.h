// The settings of one run, built once by the entry point from the build's
// settings and a snapshot of the environment, and handed down as values: no
// component reads the build settings or the environment by itself.
#pragma once

#include <string>
#include <vector>

#include "storage/proxy.h"

namespace sellomar::app {

// The environment variables the run reads; an unset variable is empty.
struct Entorno {
  std::string home;           // HOME
  std::string xdgStateHome;   // XDG_STATE_HOME
  std::string xdgDataHome;    // XDG_DATA_HOME
  std::string xdgRuntimeDir;  // XDG_RUNTIME_DIR
  std::string tmpdir;         // TMPDIR
  storage::VariablesDeProxy proxy;  // http_proxy, https_proxy, all_proxy, no_proxy (curl's reading)
};

struct Ajustes {
  std::vector<std::string> drivers;            // PKCS#11 drivers, in the order tried
  std::vector<std::string> hostsIncorporados;  // built in, localhost and 127.0.0.1 last
  std::string archivoHosts;                    // the installation's authorized hosts file
  std::string carpetaDelLog;                   // the log's folder, relative to the home folder
  std::string archivoCA;                       // trusted instead of the system store when set
  std::string carpetaDeModulos;                // the GTK module's, below the installation prefix
  std::string herramientaXdg = "xdg-mime";     // sets the scheme's handler (Linux)
  Entorno entorno;
  // The desktop's proxy settings, asked when the environment names no proxy;
  // empty: none are asked.
  storage::LectorDeProxies lectorDeProxies;
};

// The build's settings, with an empty environment.
Ajustes AjustesDeCompilacion();
// The build's settings, this process's environment and the platform's reader
// of the desktop's proxy settings.
Ajustes AjustesDelProceso();

}  // namespace sellomar::app
