// The PIN dialog's title and text.
#include <fmt/format.h>

#include "comun/escape.h"
#include "ui/ui.h"

namespace sellomar::ui {

// NULs dropped; outside ASCII, what would act instead of showing (bidi
// controls, C1 controls, bytes that are not UTF-8) shown as an escape. ASCII
// controls stay: a native label shows them as text and the terminal stand-in
// escapes them when it writes.
std::string sanitize(std::string_view s) {
  std::string limpio;
  limpio.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      size_t fin = i;
      while (fin < s.size() && static_cast<unsigned char>(s[fin]) >= 0x80) ++fin;
      limpio += TextoVisible(s.substr(i, fin - i), false);
      i = fin;
      continue;
    }
    if (s[i] != '\0') limpio.push_back(s[i]);
    ++i;
  }
  while (!limpio.empty() && limpio.back() == ' ') limpio.pop_back();
  return limpio;
}

std::pair<std::string, std::string> textoDelPIN(const PINDialogInfo& info) {
  std::string titulo = "Sellomar — Firma digital con token físico";

  std::string texto;
  if (info.Retry) texto += "PIN INCORRECTO. Intentá de nuevo.\n\n";
  texto += "TOKEN DETECTADO\n";
  texto += sanitize(info.Label);
  if (const std::string fabricante = sanitize(info.Manufacturer); !fabricante.empty()) {
    texto += "  ·  ";
    texto += fabricante;
  }
  texto += "\nCUIL: ";
  texto += sanitize(info.SerialNumber);
  if (const std::string vence = sanitize(info.ValidUntil); !vence.empty()) {
    texto += "\nVálido hasta ";
    texto += vence;
  }
  if (info.Documentos > 1) {
    texto += "\n\nFIRMA EN TANDA\n";
    texto += fmt::format("Vas a firmar {} documentos\n", info.Documentos);
    texto += "Con un solo PIN. Si alguno falla, no queda ninguno firmado.";
  }
  texto += "\n\nLAS FIRMAS VAN A ESTE SERVIDOR\n";
  const std::string servidor = sanitize(info.Servidor);
  texto += servidor.empty() ? std::string("(el link no dice a qué servidor)") : servidor;
  texto += "\nSi no lo reconocés, no pongas el PIN: cancelá y avisá a sistemas.";
  return {std::move(titulo), std::move(texto)};
}

}  // namespace sellomar::ui
