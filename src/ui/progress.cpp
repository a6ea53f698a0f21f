// Batch progress, reported to the log.
#include <memory>

#include "comun/log.h"
#include "ui/ui.h"

namespace sellomar::ui {

Progress::Progress(long total) : total_(total) {
  if (total > 1) sink_ = mostrarProgreso;
}

void Progress::Update(long actual, long total) {
  std::lock_guard<std::mutex> candado(mu_);
  if (sink_) sink_(actual, total);
}

void Progress::Close() {
  std::lock_guard<std::mutex> candado(mu_);
  sink_ = nullptr;
}

std::unique_ptr<Progress> NewProgress(long n) { return std::make_unique<Progress>(n); }

void mostrarProgreso(long actual, long total) {
  log::Logf("Firmando {} de {}…", actual, total);
}

}  // namespace sellomar::ui
