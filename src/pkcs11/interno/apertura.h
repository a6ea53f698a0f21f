// Choosing a driver and opening a token: the first driver of a list that
// loads, initializes and opens a session on a token.
//
// Internal to the token component (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
Resultado<eleccion> elegirDriver(const std::vector<std::string>& rutas, const Cargador& cargar);

// First slot with a token: its information and a new session.
Resultado<eleccion> abrirToken(const std::string& ruta, const std::shared_ptr<Driver>& mod);

// File names of the paths, joined with ", ".
std::string nombres(const std::vector<std::string>& rutas);

// The PIN flags and lengths of a token's information.
EstadoPIN estadoDe(const DescripcionDelToken& info);

// The token of a driver choice, described for the PIN dialog (the
// certificate a login would choose among those visible now).
Apertura aperturaDe(eleccion e);

// Open over the given paths and loader.
Resultado<Apertura> abrirCon(const std::vector<std::string>& rutas, const Cargador& cargar);

// EsperarToken over the given loader.
Resultado<Apertura> esperarCon(const std::vector<std::string>& rutas, const Cargador& cargar,
                               const std::function<bool()>& seguir, std::chrono::milliseconds limite);

// The 19-byte DER header of a SHA-256 DigestInfo.
inline constexpr uint8_t kPrefijoSHA256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                               0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                               0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace sellomar::pkcs11
