// The card's log: one line per command APDU, '#' lines for the reader's events; PINs are never in
// it.
#include "registro.h"

#include "comun.h"

namespace emulador {

// An empty path leaves `archivo_` null, and each writing method checks for that, so callers log
// without asking whether a log exists.
Registro::Registro(const std::string& ruta) {
  if (ruta.empty()) return;
  // Append mode keeps earlier lines; line buffering, set below, lets another process read each
  // line while the card still runs.
  archivo_ = std::fopen(ruta.c_str(), "a");
  if (archivo_ == nullptr) Morir("no se puede escribir " + ruta);
  (void)setvbuf(archivo_, nullptr, _IOLBF, 0);
}

Registro::~Registro() {
  if (archivo_ != nullptr) (void)std::fclose(archivo_);
}

// The steady clock never goes back, so differences between two readings stay valid when the system
// time changes.
double Registro::Ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio_)
      .count();
}

void Registro::Evento(const std::string& que) {
  if (archivo_ != nullptr) (void)std::fprintf(archivo_, "# %.3f %s\n", Ms(), que.c_str());
}

void Registro::Comando(double t0, const Apdu& a, Clase clase, const std::string& detalle,
                       size_t datosRespuesta, uint16_t sw) {
  if (archivo_ == nullptr) return;
  (void)std::fprintf(archivo_,
                     "%.3f %s %02X%02X%02X%02X%s%s lc=%zu le=%zu resp=%zu sw=%04X %.3fms\n", t0,
                     NombreDeClase(clase), a.cla, a.ins, a.p1, a.p2, detalle.empty() ? "" : " ",
                     detalle.c_str(), a.datos.size(), a.ne, datosRespuesta, sw, Ms() - t0);
}

void Registro::SinRespuesta(double t0, const Apdu& a, Clase clase) {
  if (archivo_ == nullptr) return;
  (void)std::fprintf(archivo_,
                     "%.3f %s %02X%02X%02X%02X lc=0 le=%zu sw=---- (sacada sin responder)\n", t0,
                     NombreDeClase(clase), a.cla, a.ins, a.p1, a.p2, a.ne);
}

}  // namespace emulador
