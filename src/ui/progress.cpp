// Batch progress, reported to the log and shown by the native bridge.
#include <fmt/format.h>

#include <memory>

#include "comun/log.h"
#include "ui/puente.h"
#include "ui/ui.h"

namespace sellomar::ui {

const char* const kTituloProgreso = "Sellomar — Firma en tanda";

Progress::Progress(long total) : total_(total) {
  if (total > 1) sink_ = mostrarProgreso;
}

Progress::~Progress() { Close(); }

void Progress::Update(long actual) {
  if (!sink_) return;
  sink_(actual, total_);
  // Shown just before the actual-th document is signed: the bar tells how
  // many are done. A live reporter has a total above 1.
  const std::string texto = textoDeProgreso(actual, total_);
  if (!ventanaAbierta_) {
    kyvProgresoAbrir(kTituloProgreso, texto.c_str());
    ventanaAbierta_ = true;
  }
  const double hechos = static_cast<double>(actual - 1) / static_cast<double>(total_);
  kyvProgresoActualizar(texto.c_str(), hechos < 0 ? 0 : hechos > 1 ? 1 : hechos);
}

void Progress::Close() {
  sink_ = nullptr;
  if (ventanaAbierta_) {
    ventanaAbierta_ = false;
    kyvProgresoCerrar();
  }
}

std::unique_ptr<Progress> NewProgress(long n) { return std::make_unique<Progress>(n); }

std::string textoDeProgreso(long actual, long total) {
  return fmt::format("Firmando {} de {}…", actual, total);
}

void mostrarProgreso(long actual, long total) { log::Escribir(textoDeProgreso(actual, total)); }

}  // namespace sellomar::ui
