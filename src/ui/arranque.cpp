// The launch-link wait: when the event loop stops.
#include "ui/arranque.h"

namespace sellomar::ui {

void Arranque::lanzamientoTerminado() {
  lanzada_ = true;
  if (uri_) {
    cortar();
  } else if (acciones_.programarCorte) {
    acciones_.programarCorte(espera_);
  }
}

void Arranque::recibir(std::optional<std::string> texto) {
  if (!texto || uri_) return;
  uri_ = std::move(texto);
  // Before the end of launching, lanzamientoTerminado() stops the loop.
  if (lanzada_) cortar();
}

void Arranque::cortar() {
  if (!corriendo_) return;
  corriendo_ = false;
  if (acciones_.cancelarCorte) acciones_.cancelarCorte();
  if (acciones_.detenerBucle) acciones_.detenerBucle();
}

}  // namespace sellomar::ui
