// `sellomar --diagnostico`: a plain report of what the agent sees on this
// machine (drivers, tokens, certificates, hosts, the clock, the servers), for
// whoever helps the user. It never asks for the PIN and never logs in.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ajustes.h"
#include "storage/transporte.h"

namespace sellomar::app {

// What the report looks at; the entry point fills it from the run's settings.
struct DatosDiagnostico {
  std::vector<std::string> drivers;            // in the order the agent tries them
  std::vector<std::string> hostsIncorporados;  // built in, localhost included
  std::string archivoHosts;                    // the installation's hosts file
  std::string archivoCA;                       // trusted instead of the system store when set
  // For each driver's section: a driver that has not answered by then is
  // named in the report and left behind.
  std::chrono::milliseconds limitePorDriver{30'000};
  // For all the servers' connections together: they are tried at once.
  std::chrono::milliseconds limiteTLS{3000};
  time_t ahora = 0;
  // Where the windows' module is looked for (Linux); nullopt: not looked at.
  std::optional<std::vector<std::string>> rutasDelModulo;
  // The proxy settings a run would read: the environment's variables and the
  // desktop's reader (empty: none asked).
  storage::VariablesDeProxy variablesDeProxy;
  storage::LectorDeProxies lectorDeProxies;
  // A transport for one server's check (each check gets its own); when
  // empty, the curl transport over archivoCA and the proxy a run would use.
  std::function<storage::Transporte()> nuevoTransporte;
  // True once the report must stop (a signal came); then what is left is
  // not looked at.
  std::function<bool()> interrumpido;
};

struct Diagnostico {
  std::string texto;  // the whole report, one finding per line
  bool puedeFirmar = false;
  std::string razon;  // the verdict, also the report's last line
  bool interrumpido = false;     // a signal stopped it before the end
  bool hilosPendientes = false;  // a server check was left running
};

Diagnostico diagnosticar(const DatosDiagnostico& datos);

// The command: the report on standard output and in "sellomar-diagnostico.txt"
// beside the log file (opened as the log is: the user's own regular file).
// 0 when a signing run could work, 1 otherwise. `interrumpido` is the run's
// answer to whether it is being stopped.
int diagnostico(const Ajustes& ajustes, const std::function<bool()>& interrumpido);

}  // namespace sellomar::app
