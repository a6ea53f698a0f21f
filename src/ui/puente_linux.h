// The two native bridges of the Linux program, behind the kyv* functions of
// puente.h: GTK when a display can be used, the terminal stand-in otherwise.
// puente_linux.cpp chooses one at the first call and forwards to it; each
// function here has the contract of its kyv* namesake.
#pragma once

#include "ui/puente.h"

namespace sellomar::ui::gtk {

// The GTK half is a module of its own (eleccion.h), loaded at the first call
// that shows something. It hands over its functions in one table, found by
// the symbol kSimboloModulo; a table of another size or version is not used.
inline constexpr unsigned kVersionModulo = 2;
inline constexpr const char* kSimboloModulo = "sellomar_puente_gtk";

struct Funciones {
  unsigned tamano;   // sizeof(Funciones)
  unsigned version;  // kVersionModulo
  // Opens the display; false when none can be used. Called at most once.
  bool (*iniciar)();
  char* (*pedirPIN)(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);
  void (*aviso)(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo, void* dato);
  void (*progresoAbrir)(const char* titulo, const char* texto);
  void (*progresoActualizar)(const char* texto, double fraccion);
  void (*progresoCerrar)();
  int (*esperarLectora)(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);
  int (*esperarToken)(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);
  void (*indicacionAbrir)(const char* titulo, const char* mensaje);
  void (*indicacionCerrar)();
};

// The module's only exported function (named kSimboloModulo).
using ObtenerFunciones = const Funciones* (*)();

}  // namespace sellomar::ui::gtk

namespace sellomar::ui::terminal {

char* PedirPIN(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);
void Aviso(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo, void* dato);
void ProgresoAbrir(const char* titulo, const char* texto);
void ProgresoActualizar(const char* texto, double fraccion);
void ProgresoCerrar();
int EsperarLectora(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);
int EsperarToken(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);
void IndicacionAbrir(const char* titulo, const char* mensaje);
void IndicacionCerrar();

}  // namespace sellomar::ui::terminal
