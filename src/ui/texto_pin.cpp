// The PIN dialog's title and text.
#include <fmt/format.h>

#include "comun/escape.h"
#include "comun/utf8.h"
#include "ui/ui.h"

namespace sellomar::ui {

// NULs dropped; the characters outside ASCII that act instead of showing
// (bidi controls, C1 controls) shown as escapes. The rest stays as it came:
// a native label shows ASCII controls as text, and the terminal stand-in
// escapes whatever it writes.
std::string sanitize(std::string_view s) {
  std::string limpio;
  limpio.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utf8::Runa r = utf8::Decodificar(s, i);
    if (r.valida && r.largo > 1) {
      limpio += TextoVisible(s.substr(i, r.largo), false);
    } else if (s[i] != '\0') {
      limpio.push_back(s[i]);
    }
    i += r.largo;
  }
  while (!limpio.empty() && limpio.back() == ' ') limpio.pop_back();
  return limpio;
}

std::string unaLinea(std::string_view s) { return TextoVisible(sanitize(s), false); }

std::pair<std::string, std::string> textoDelPIN(const PINDialogInfo& info) {
  std::string titulo = "Sellomar — Firma digital con token físico";

  std::string texto;
  if (info.retry) {
    texto += "PIN INCORRECTO. Intentá de nuevo.\n";
    if (info.quedan == IntentosRestantes::Ultimo) {
      texto += "Atención: si el próximo PIN es incorrecto, el token se bloquea.\n";
    } else if (info.quedan == IntentosRestantes::Pocos) {
      // The flag says a wrong PIN was entered since the last good one, not
      // how many tries are left.
      texto += "Atención: este token cuenta los PIN incorrectos y se bloquea cuando se agotan los intentos.\n";
    } else if (info.quedan == IntentosRestantes::Desconocido) {
      texto +=
          "Este token no informa cuántos intentos quedan; muchos se bloquean después de tres PIN "
          "incorrectos.\n";
    }
    texto += "\n";
  }
  if (!info.largo.empty()) {
    texto += info.largo;
    texto += "\n\n";
  }
  texto += "TOKEN DETECTADO\n";
  texto += unaLinea(info.Label);
  if (const std::string fabricante = unaLinea(info.Manufacturer); !fabricante.empty()) {
    texto += "  ·  ";
    texto += fabricante;
  }
  texto += "\nCUIL: ";
  texto += unaLinea(info.SerialNumber);
  if (const std::string vence = unaLinea(info.ValidUntil); !vence.empty()) {
    texto += "\nVálido hasta ";
    texto += vence;
  }
  if (info.documentos > 1) {
    texto += "\n\nFIRMA EN TANDA\n";
    texto += fmt::format("Vas a firmar {} documentos\n", info.documentos);
    texto += "Con un solo PIN. Si alguno falla, no queda ninguno firmado.";
  }
  texto += "\n\nLAS FIRMAS VAN A ESTE SERVIDOR\n";
  const std::string servidor = unaLinea(info.servidor);
  texto += servidor.empty() ? std::string("(el link no dice a qué servidor)") : servidor;
  texto += "\nSi no lo reconocés, no pongas el PIN: cancelá y avisá a sistemas.";
  return {std::move(titulo), std::move(texto)};
}

}  // namespace sellomar::ui
