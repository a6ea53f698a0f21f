// The native bridge of the Linux program: the kyv* functions forward to GTK
// or to the terminal stand-in, chosen at the first call that shows something,
// so that runs which show nothing (--version) never open the display. The GTK
// half is a module (eleccion.h) loaded only when a display may be used.
#include <string>

#include "comun/formato.h"
#include "comun/log.h"
#include "comun/proceso.h"
#include "ui/eleccion.h"
#include "ui/puente.h"
#include "ui/puente_linux.h"

#ifndef SELLOMAR_DIR_MODULOS
#define SELLOMAR_DIR_MODULOS ""
#endif

namespace {

using sellomar::ui::Puente;
namespace gtk = sellomar::ui::gtk;

// The first module that loads and hands over a table of this build's shape;
// null when there is none, and then what went wrong is recorded for the
// entry point.
const gtk::Funciones* cargarModulo() {
  const auto programa = sellomar::RutaDelEjecutable();
  auto carga = sellomar::ui::cargarModuloGtk(
      sellomar::ui::rutasDelModulo(programa ? *programa : std::string(), SELLOMAR_DIR_MODULOS));
  sellomar::ui::AnotarFallasDelModulo(std::move(carga.fallas));
  return static_cast<const gtk::Funciones*>(carga.tabla);
}

const gtk::Funciones* gGtk = nullptr;

// The module, and the display it opens. A display that is named but does not
// open (no server there, or one starting over) is logged: what follows, a
// prompt on the terminal or none at all, would otherwise read as the user's.
bool abrirPantalla(const sellomar::ui::Entorno& entorno) {
  gGtk = cargarModulo();
  if (gGtk == nullptr) return false;
  if (gGtk->iniciar()) return true;
  const auto valor = [](const char* v) { return sellomar::Citar(v != nullptr ? v : ""); };
  sellomar::log::Logf(
      "ATENCION: no se pudo abrir la pantalla (DISPLAY={}, WAYLAND_DISPLAY={}): sin ventanas",
      valor(entorno.display), valor(entorno.waylandDisplay));
  return false;
}

bool ventanas() {
  static const Puente elegido = [] {
    const auto entorno = sellomar::ui::entornoActual();
    return sellomar::ui::elegirPuente(entorno, [&] { return abrirPantalla(entorno); });
  }();
  return elegido == Puente::Ventanas;
}

}  // namespace

namespace terminal = sellomar::ui::terminal;

extern "C" char* kyvPedirPIN(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                             void* dato) {
  return ventanas() ? gGtk->pedirPIN(titulo, mensaje, sondeo, dato)
                    : terminal::PedirPIN(titulo, mensaje, sondeo, dato);
}

extern "C" void kyvAviso(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo,
                         void* dato) {
  ventanas() ? gGtk->aviso(titulo, mensaje, esError, sondeo, dato)
             : terminal::Aviso(titulo, mensaje, esError, sondeo, dato);
}

extern "C" void kyvProgresoAbrir(const char* titulo, const char* texto) {
  ventanas() ? gGtk->progresoAbrir(titulo, texto) : terminal::ProgresoAbrir(titulo, texto);
}

extern "C" void kyvProgresoActualizar(const char* texto, double fraccion) {
  ventanas() ? gGtk->progresoActualizar(texto, fraccion)
             : terminal::ProgresoActualizar(texto, fraccion);
}

extern "C" void kyvProgresoCerrar(void) {
  ventanas() ? gGtk->progresoCerrar() : terminal::ProgresoCerrar();
}

extern "C" int kyvEsperarLectora(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                                 void* dato) {
  return ventanas() ? gGtk->esperarLectora(titulo, mensaje, sondeo, dato)
                    : terminal::EsperarLectora(titulo, mensaje, sondeo, dato);
}

extern "C" int kyvEsperarToken(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                               void* dato) {
  return ventanas() ? gGtk->esperarToken(titulo, mensaje, sondeo, dato)
                    : terminal::EsperarToken(titulo, mensaje, sondeo, dato);
}

extern "C" void kyvIndicacionAbrir(const char* titulo, const char* mensaje) {
  ventanas() ? gGtk->indicacionAbrir(titulo, mensaje) : terminal::IndicacionAbrir(titulo, mensaje);
}

extern "C" void kyvIndicacionCerrar(void) {
  ventanas() ? gGtk->indicacionCerrar() : terminal::IndicacionCerrar();
}

// On Linux the desktop hands the link over as the first argument.
extern "C" char* kyvEsperarURI(double espera) {
  (void)espera;
  return nullptr;
}
