// `sellomar --diagnostico`: a plain report of what the agent sees on this
// machine (drivers, tokens, certificates, hosts, the clock, the servers), for
// whoever helps the user. It never asks for the PIN and never logs in.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace sellomar::app {

// What the report looks at; the entry point fills it from the build's settings.
struct DatosDiagnostico {
  std::vector<std::string> drivers;            // in the order the agent tries them
  std::vector<std::string> hostsIncorporados;  // built in, localhost included
  std::string archivoHosts;                    // the installation's hosts file
  std::string archivoCA;                       // trusted instead of the system store when set
  std::chrono::milliseconds limiteTLS{3000};   // for each server's connection
  time_t ahora = 0;
};

struct Diagnostico {
  std::string texto;  // the whole report, one finding per line
  bool puedeFirmar = false;
  std::string razon;  // the verdict, also the report's last line
};

Diagnostico diagnosticar(const DatosDiagnostico& datos);

// The command: the report on standard output and in "sellomar-diagnostico.txt"
// beside the log file. 0 when a signing run could work, 1 otherwise.
int diagnostico();

}  // namespace sellomar::app
