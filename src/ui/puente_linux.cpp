// The native bridge of the Linux program: the kyv* functions forward to GTK
// or to the terminal stand-in, chosen at the first call that shows something,
// so that runs which show nothing (--version) never open the display. The GTK
// half is a module (eleccion.h) loaded only when a display may be used.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "ui/eleccion.h"
#include "ui/puente.h"
#include "ui/puente_linux.h"

#ifndef SELLOMAR_DIR_MODULOS
#define SELLOMAR_DIR_MODULOS ""
#endif

namespace {

using sellomar::ui::Puente;
namespace gtk = sellomar::ui::gtk;

// The program's own path; empty when it cannot be read.
std::string rutaDelPrograma() {
  char ruta[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", ruta, sizeof ruta);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof ruta) return {};
  return std::string(ruta, static_cast<size_t>(n));
}

// The first module that loads and hands over a table of this build's shape;
// null when there is none.
const gtk::Funciones* cargarModulo() {
  for (const std::string& ruta :
       sellomar::ui::rutasDelModulo(rutaDelPrograma(), SELLOMAR_DIR_MODULOS)) {
    // Lazy binding, as the libraries the program names get: binding all of
    // GTK's symbols at once costs the PIN dialog about a fifth more time. The
    // package's dependency on GTK guarantees the symbols.
    void* modulo = dlopen(ruta.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (modulo == nullptr) continue;
    const auto obtener =
        reinterpret_cast<gtk::ObtenerFunciones>(dlsym(modulo, gtk::kSimboloModulo));
    const gtk::Funciones* f = obtener != nullptr ? obtener() : nullptr;
    if (f != nullptr && f->tamano == sizeof(gtk::Funciones) && f->version == gtk::kVersionModulo) {
      return f;  // stays loaded for the rest of the run
    }
    dlclose(modulo);
  }
  return nullptr;
}

const gtk::Funciones* gGtk = nullptr;

bool ventanas() {
  static const Puente elegido = sellomar::ui::elegirPuente(sellomar::ui::entornoActual(), [] {
    gGtk = cargarModulo();
    return gGtk != nullptr && gGtk->Iniciar();
  });
  return elegido == Puente::Ventanas;
}

}  // namespace

namespace terminal = sellomar::ui::terminal;

extern "C" char* kyvPedirPIN(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                             void* dato) {
  return ventanas() ? gGtk->PedirPIN(titulo, mensaje, sondeo, dato)
                    : terminal::PedirPIN(titulo, mensaje, sondeo, dato);
}

extern "C" void kyvAviso(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo,
                         void* dato) {
  ventanas() ? gGtk->Aviso(titulo, mensaje, esError, sondeo, dato)
             : terminal::Aviso(titulo, mensaje, esError, sondeo, dato);
}

extern "C" void kyvProgresoAbrir(const char* titulo, const char* texto) {
  ventanas() ? gGtk->ProgresoAbrir(titulo, texto) : terminal::ProgresoAbrir(titulo, texto);
}

extern "C" void kyvProgresoActualizar(const char* texto, double fraccion) {
  ventanas() ? gGtk->ProgresoActualizar(texto, fraccion)
             : terminal::ProgresoActualizar(texto, fraccion);
}

extern "C" void kyvProgresoCerrar(void) {
  ventanas() ? gGtk->ProgresoCerrar() : terminal::ProgresoCerrar();
}

extern "C" int kyvEsperarLectora(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                                 void* dato) {
  return ventanas() ? gGtk->EsperarLectora(titulo, mensaje, sondeo, dato)
                    : terminal::EsperarLectora(titulo, mensaje, sondeo, dato);
}

extern "C" int kyvEsperarToken(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                               void* dato) {
  return ventanas() ? gGtk->EsperarToken(titulo, mensaje, sondeo, dato)
                    : terminal::EsperarToken(titulo, mensaje, sondeo, dato);
}

extern "C" void kyvIndicacionAbrir(const char* titulo, const char* mensaje) {
  ventanas() ? gGtk->IndicacionAbrir(titulo, mensaje) : terminal::IndicacionAbrir(titulo, mensaje);
}

extern "C" void kyvIndicacionCerrar(void) {
  ventanas() ? gGtk->IndicacionCerrar() : terminal::IndicacionCerrar();
}

// On Linux the desktop hands the link over as the first argument.
extern "C" char* kyvEsperarURI(double espera) {
  (void)espera;
  return nullptr;
}
