// The PIN-pad wait over the native bridge: the PIN dialog's text with one line
// more, no field, until the reader has answered or the user cancels.
#include <string>

#include "comun/formato.h"
#include "comun/log.h"
#include "sondeo.h"
#include "ui/puente.h"
#include "ui/ui.h"

namespace sellomar::ui {

std::pair<std::string, std::string> textoDeLectora(const PINDialogInfo& info) {
  auto [titulo, texto] = textoDelPIN(info);
  texto += "\n\n";
  texto += kLineaLectora;
  return {titulo, texto};
}

Resultado<> EsperarLectora(const PINDialogInfo& info, const std::function<bool()>& listo,
                           const Interrupcion& interrumpir) {
  log::Escribir("EsperarLectora: el PIN se escribe en el lector — label=" + Citar(info.Label));
  const auto [titulo, texto] = textoDeLectora(info);
  return esperarEnLectora("EsperarLectora", titulo, texto, listo, interrumpir);
}

Resultado<> esperarEnLectora(const char* quien, const std::string& titulo, const std::string& texto,
                             const std::function<bool()>& listo,
                             const std::function<bool()>& interrumpir) {
  const Sondeo sondeo(&listo, &interrumpir);
  const int fin = kyvEsperarLectora(titulo.c_str(), texto.c_str(), Sondeo::Preguntar, sondeo.Dato());
  if (fin == KYV_FIN_LISTO) return {};
  if (fin == KYV_FIN_INTERRUMPIDO) {
    log::Escribir(std::string(quien) + ": interrumpido");
    return Fallo(ErrCancelado.Marcado(ErrInterrumpido));
  }
  log::Escribir(std::string(quien) + ": cancelado");
  return Fallo(ErrCancelado);
}

}  // namespace sellomar::ui
