// The PIN prompt loop, the notices and the launch link, over the native bridge.
#include <cstdlib>
#include <cstring>

#include "comun/formato.h"
#include "comun/log.h"
#include "ui/puente.h"
#include "ui/ui.h"

namespace sellomar::ui {

const Error ErrCancelado = Error("el usuario canceló la firma");

namespace {

// A NUL-terminated copy of a text handed to the bridge, released with free()
// when it goes out of scope. Running out of memory here stops the process.
class CopiaC {
 public:
  explicit CopiaC(const std::string& s) : p_(static_cast<char*>(std::malloc(s.size() + 1))) {
    if (p_ == nullptr) std::abort();
    std::memcpy(p_, s.data(), s.size());
    p_[s.size()] = '\0';
  }
  CopiaC(const CopiaC&) = delete;
  CopiaC& operator=(const CopiaC&) = delete;
  ~CopiaC() { std::free(p_); }
  const char* c_str() const { return p_; }

 private:
  char* p_;
};

// Takes over a text returned by the bridge: wipes its whole allocation (a PIN
// may hold a NUL, and what follows it is still the PIN) and frees it.
void liberarRespuesta(char* p) {
  if (p == nullptr) return;
  BorrarBloque(p);
  std::free(p);
}

}  // namespace

Resultado<Secreto> ShowPINDialog(const PINDialogInfo& info) {
  // The log line is fixed and names AppKit on every platform, GTK and the
  // terminal stand-in included: support tools match it as it is.
  log::Escribir("ShowPINDialog: iniciando (AppKit) — label=" + Citar(info.Label));
  const auto [titulo, texto] = textoDelPIN(info);
  // Declared title first so that the text's copy is released first.
  const CopiaC cTitulo(titulo);
  const CopiaC cTexto(texto);
  for (;;) {
    char* respuesta = kyvPedirPIN(cTitulo.c_str(), cTexto.c_str());
    if (respuesta == nullptr) {
      log::Escribir("ShowPINDialog: cancelado");
      return Fallo(ErrCancelado);
    }
    Secreto pin{std::string_view(respuesta)};
    liberarRespuesta(respuesta);
    if (pin.empty()) continue;
    log::Logf("ShowPINDialog: PIN recibido (len={})", pin.size());
    return pin;
  }
}

void aviso(const std::string& titulo, const std::string& mensaje, bool esError) {
  const CopiaC cTitulo(titulo);
  const CopiaC cMensaje(mensaje);
  kyvAviso(cTitulo.c_str(), cMensaje.c_str(), esError ? 1 : 0);
}

void ShowInfoDialog(const std::string& titulo, const std::string& mensaje) {
  aviso(titulo, mensaje, false);
}

void ShowErrorDialog(const std::string& titulo, const std::string& mensaje) {
  aviso(titulo, mensaje, true);
}

std::string URIDeArranque() {
  char* link = kyvEsperarURI(2.0);
  if (link == nullptr) return {};
  std::string copia(link);
  std::free(link);
  return copia;
}

}  // namespace sellomar::ui
