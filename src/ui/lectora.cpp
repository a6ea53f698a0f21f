// The PIN-pad wait over the native bridge: the PIN dialog's text with one line
// more, no field, until the reader has answered or the user cancels.
#include <string>

#include "comun/formato.h"
#include "comun/log.h"
#include "ui/puente.h"
#include "ui/ui.h"

namespace sellomar::ui {
namespace {

int preguntar(void* dato) { return (*static_cast<const std::function<bool()>*>(dato))() ? 1 : 0; }

}  // namespace

std::pair<std::string, std::string> textoDeLectora(const PINDialogInfo& info) {
  auto [titulo, texto] = textoDelPIN(info);
  texto += "\n\n";
  texto += kLineaLectora;
  return {titulo, texto};
}

Resultado<> EsperarLectora(const PINDialogInfo& info, const std::function<bool()>& listo) {
  log::Escribir("EsperarLectora: el PIN se escribe en el lector — label=" + Citar(info.Label));
  const auto [titulo, texto] = textoDeLectora(info);
  const int r = kyvEsperarLectora(titulo.c_str(), texto.c_str(), preguntar,
                                  const_cast<std::function<bool()>*>(&listo));
  if (r == 0) {
    log::Escribir("EsperarLectora: cancelado");
    return Fallo(ErrCancelado);
  }
  return {};
}

}  // namespace sellomar::ui
