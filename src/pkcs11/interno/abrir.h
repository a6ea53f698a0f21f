// Opening a token over a given driver loader, at once (`Open`) or waiting for
// one to be plugged in (`EsperarToken`): what the public calls do with the
// real loader, and what tests call with their own.
//
// Internal to the token component (and its tests).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "apertura.h"
#include "comun/error.h"
#include "comun/reloj.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

// The token of a driver choice, described for the PIN dialog (the
// certificate a login would choose among those visible now).
Apertura aperturaDe(eleccion e, const Reloj& reloj, Notas& notas);

// Open over the given paths and loader.
Resultado<Apertura> abrirCon(const std::vector<std::string>& rutas, const Cargador& cargar, const Reloj& reloj,
                             Notas& notas);

// EsperarToken over the given loader.
Resultado<Apertura> esperarCon(const std::vector<std::string>& rutas, const Cargador& cargar,
                               const std::function<bool()>& seguir, std::chrono::milliseconds limite,
                               const Reloj& reloj, Notas& notas);

}  // namespace sellomar::pkcs11
