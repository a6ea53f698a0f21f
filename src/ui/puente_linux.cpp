// The native bridge of the Linux program: the kyv* functions forward to GTK
// or to the terminal stand-in, chosen at the first call that shows something,
// so that runs which show nothing (--version) never open the display.
#include <cstdlib>

#include "ui/eleccion.h"
#include "ui/puente.h"
#include "ui/puente_linux.h"

namespace {

using sellomar::ui::Puente;

bool ventanas() {
  static const Puente elegido =
      sellomar::ui::elegirPuente(std::getenv(sellomar::ui::kForzarTerminal), [] {
        return sellomar::ui::gtk::Iniciar();
      });
  return elegido == Puente::Ventanas;
}

}  // namespace

namespace gtk = sellomar::ui::gtk;
namespace terminal = sellomar::ui::terminal;

extern "C" char* kyvPedirPIN(const char* titulo, const char* mensaje) {
  return ventanas() ? gtk::PedirPIN(titulo, mensaje) : terminal::PedirPIN(titulo, mensaje);
}

extern "C" void kyvAviso(const char* titulo, const char* mensaje, int esError) {
  ventanas() ? gtk::Aviso(titulo, mensaje, esError) : terminal::Aviso(titulo, mensaje, esError);
}

extern "C" void kyvProgresoAbrir(const char* titulo, const char* texto) {
  ventanas() ? gtk::ProgresoAbrir(titulo, texto) : terminal::ProgresoAbrir(titulo, texto);
}

extern "C" void kyvProgresoActualizar(const char* texto, double fraccion) {
  ventanas() ? gtk::ProgresoActualizar(texto, fraccion)
             : terminal::ProgresoActualizar(texto, fraccion);
}

extern "C" void kyvProgresoCerrar(void) {
  ventanas() ? gtk::ProgresoCerrar() : terminal::ProgresoCerrar();
}

extern "C" int kyvEsperarLectora(const char* titulo, const char* mensaje, int (*listo)(void*),
                                 void* dato) {
  return ventanas() ? gtk::EsperarLectora(titulo, mensaje, listo, dato)
                    : terminal::EsperarLectora(titulo, mensaje, listo, dato);
}

// On Linux the desktop hands the link over as the first argument.
extern "C" char* kyvEsperarURI(double espera) {
  (void)espera;
  return nullptr;
}
