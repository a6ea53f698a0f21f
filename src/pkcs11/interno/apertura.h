// Choosing a driver and opening a token: the first driver of a list that
// loads, initializes and opens a session on a token.
//
// Internal to the token component (and its tests).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comun/error.h"
#include "driver.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

// Gives the driver at a path, loaded but not initialized; null when it is not
// installed. `Open` loads libraries (cargarModulo); tests may hand out any
// function list.
using Cargador = std::function<std::shared_ptr<Driver>(const std::string& ruta)>;

// The result of a successful driver choice.
struct eleccion {
  std::string ruta;
  std::shared_ptr<Driver> mod;  // loaded and initialized
  DescripcionDelToken info;
  CK_SLOT_ID slot = 0;
  Sesion session;  // declared last: closed before the driver is let go
};

// Loads a driver library; null when it is not installed.
std::shared_ptr<Driver> cargarModulo(const std::string& ruta);

// The first driver of `rutas` that loads, initializes and opens a session on
// a token. Every other driver is finalized (when initialized) and unloaded.
// What it tried and chose goes to `notas`.
Resultado<eleccion> elegirDriver(const std::vector<std::string>& rutas, const Cargador& cargar, Notas& notas);

// First slot with a token: its information and a new session. Slots passed
// over, and then the one chosen, go to `notas`.
Resultado<eleccion> abrirToken(const std::string& ruta, const std::shared_ptr<Driver>& mod, Notas& notas);

// File names of the paths, joined with ", ".
std::string nombres(const std::vector<std::string>& rutas);

}  // namespace sellomar::pkcs11
