// The entry point and the signing flows: the only code that calls across
// components.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ajustes.h"
#include "app/corrida.h"
#include "comun/error.h"

namespace sellomar::app {

// The whole program for one invocation, with the settings of this process;
// returns the exit status.
int Principal(const std::vector<std::string>& argumentos);
// The same with given settings.
int Principal(const std::vector<std::string>& argumentos, const Ajustes& ajustes);

// Handles one sign link: the installation's hosts (added to the run's list),
// parsing, the run's locks and the flow of its operation.
Resultado<> handleURI(Corrida& corrida, const Ajustes& ajustes, const std::string& link);

// Where the log goes, from the environment alone (nothing is touched): the
// folder below the home (or $XDG_STATE_HOME), empty when neither is known, and
// the fallback file in TMPDIR (or /tmp).
struct LugarDelLog {
  std::string carpeta;
  std::string respaldo;
};
LugarDelLog lugarDelLog(const Entorno& entorno, const std::string& carpetaRelativa);

// Makes one folder, as mkdir(2) with mode 0755: 0, or the errno.
using CrearCarpeta = std::function<int(const std::string& ruta)>;
int CrearCarpetaDelSistema(const std::string& ruta);
// Makes `carpeta` and whichever of its parents are missing, deepest first
// found: folders that exist are never made again. True when it exists after.
bool crearCarpetas(const std::string& carpeta, const CrearCarpeta& crear);

// The log file's path (its folder made when missing), and opening it as the
// logger's destination.
std::string rutaDelLog(const Ajustes& ajustes);
void setupLog(const Ajustes& ajustes);

// Where the run locks live: $XDG_RUNTIME_DIR when absolute, else the log's folder.
std::string carpetaDeCerrojos(const Ajustes& ajustes);

}  // namespace sellomar::app
