// The PIN prompt loop, the notices and the launch link, over the native bridge.
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "comun/escape.h"
#include "comun/formato.h"
#include "comun/log.h"
#include "sondeo.h"
#include "ui/puente.h"
#include "ui/ui.h"

namespace sellomar::ui {

const Error ErrCancelado = Error("el usuario canceló la firma");
const Error ErrInterrumpido = Error("interrumpido");
const Error ErrSinDialogo = Error("no hay pantalla ni terminal donde mostrar un diálogo");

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

int Sondeo::Preguntar(void* dato) {
  const auto* s = static_cast<const Sondeo*>(dato);
  if (s->interrumpir_ != nullptr && *s->interrumpir_ && (*s->interrumpir_)()) {
    s->interrumpio_.store(true);
    return KYV_INTERRUMPIDO;
  }
  if (s->listo_ != nullptr && *s->listo_ && (*s->listo_)()) return KYV_LISTO;
  return KYV_ESPERAR;
}

Resultado<Secreto> ShowPINDialog(const PINDialogInfo& info, const Interrupcion& interrumpir) {
  // The log line is fixed and names AppKit on every platform, GTK and the
  // terminal stand-in included: support tools match it as it is.
  log::Escribir("ShowPINDialog: iniciando (AppKit) — label=" + Citar(info.Label));
  const auto [titulo, texto] = textoDelPIN(info);
  // Declared title first so that the text's copy is released first.
  const CopiaC cTitulo(titulo);
  const CopiaC cTexto(texto);
  for (;;) {
    const Sondeo sondeo(nullptr, &interrumpir);
    char* respuesta = kyvPedirPIN(cTitulo.c_str(), cTexto.c_str(), Sondeo::Preguntar,
                                  sondeo.Dato());
    if (respuesta == nullptr) {
      // One line for both ends: support tools match it as it is.
      log::Escribir("ShowPINDialog: cancelado");
      if (sondeo.Interrumpio()) return Fallo(ErrCancelado.Marcado(ErrInterrumpido));
      return Fallo(ErrCancelado);
    }
    Secreto pin{std::string_view(respuesta)};
    liberarRespuesta(respuesta);
    if (pin.empty()) continue;
    log::Logf("ShowPINDialog: PIN recibido (len={})", pin.size());
    return pin;
  }
}

void aviso(const std::string& titulo, const std::string& mensaje, bool esError,
           const Interrupcion& interrumpir) {
  // What a server or a token put in a message is shown, never obeyed: the
  // same visible text on every bridge, the line breaks of the message kept.
  const CopiaC cTitulo(TextoVisible(titulo, false));
  const CopiaC cMensaje(TextoVisible(mensaje, true));
  const Sondeo sondeo(nullptr, &interrumpir);
  kyvAviso(cTitulo.c_str(), cMensaje.c_str(), esError ? 1 : 0, Sondeo::Preguntar,
           sondeo.Dato());
}

void ShowInfoDialog(const std::string& titulo, const std::string& mensaje,
                    const Interrupcion& interrumpir) {
  aviso(titulo, mensaje, false, interrumpir);
}

void ShowErrorDialog(const std::string& titulo, const std::string& mensaje,
                     const Interrupcion& interrumpir) {
  aviso(titulo, mensaje, true, interrumpir);
}

Resultado<> EsperarToken(const std::function<bool()>& listo, const Interrupcion& interrumpir) {
  const Sondeo sondeo(&listo, &interrumpir);
  const int fin = kyvEsperarToken(kTituloEsperaToken, kTextoEsperaToken, Sondeo::Preguntar,
                                  sondeo.Dato());
  switch (fin) {
    case KYV_FIN_LISTO:
      return {};
    case KYV_FIN_SIN_DIALOGO:
      return Fallo(ErrSinDialogo);
    case KYV_FIN_INTERRUMPIDO:
      log::Escribir("EsperarToken: interrumpido");
      return Fallo(ErrCancelado.Marcado(ErrInterrumpido));
    default:
      log::Escribir("EsperarToken: cancelado");
      return Fallo(ErrCancelado);
  }
}

Resultado<> EsperarLectura(const std::function<bool()>& listo, const Interrupcion& interrumpir) {
  log::Escribir("EsperarLectura: el driver todavía no abrió el token");
  // The reader's wait: it waits for the poll even where nothing can be shown.
  return esperarEnLectora("EsperarLectura", kTituloLeyendoToken, kTextoLeyendoToken, listo,
                          interrumpir);
}

std::pair<std::string, std::string> textoDeLectoraCadaFirma(long documentos) {
  std::string texto(kLineaLectoraCadaFirma);
  if (documentos > 1) {
    texto += fmt::format("\n\nSon {} documentos: el lector te va a pedir el PIN {} veces.",
                         documentos, documentos);
  }
  return {"Sellomar — PIN en el lector", texto};
}

AvisoDeLectora::AvisoDeLectora(long documentos) {
  const auto [titulo, texto] = textoDeLectoraCadaFirma(documentos);
  log::Escribir("AvisoDeLectora: el PIN se escribe en el lector en cada firma");
  kyvIndicacionAbrir(titulo.c_str(), texto.c_str());
}

AvisoDeLectora::~AvisoDeLectora() { kyvIndicacionCerrar(); }

std::string URIDeArranque() {
  char* link = kyvEsperarURI(2.0);
  if (link == nullptr) return {};
  std::string copia(link);
  std::free(link);
  return copia;
}

}  // namespace sellomar::ui
