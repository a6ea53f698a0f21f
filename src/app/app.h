// The entry point and the signing flows: the only code that calls across
// components.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/corrida.h"
#include "comun/error.h"

namespace sellomar::app {

// The whole program for one invocation; returns the exit status.
int Principal(const std::vector<std::string>& argumentos);

// Handles one sign link: the installation's hosts (added to the run's list),
// parsing, and the flow of its operation.
Resultado<> handleURI(Corrida& corrida, const std::string& link);

// Where the log file goes, and opening it as the logger's destination.
std::string rutaDelLog();
void setupLog();

}  // namespace sellomar::app
