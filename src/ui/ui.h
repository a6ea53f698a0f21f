// The portable half of the user interface: PIN dialog text and prompt,
// notices, batch progress and the launch link.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "comun/error.h"
#include "comun/secreto.h"

namespace sellomar::ui {

extern const Error ErrCancelado;
// A mark: the dialog or wait ended because `interrumpir` answered true, not by
// the user's hand. The error is ErrCancelado's (its message, and Is matches
// it), marked with this one.
extern const Error ErrInterrumpido;
// Nothing can be shown at all (no display and no terminal): a wait that needs
// the user to know about it does not start.
extern const Error ErrSinDialogo;

// Asked on the dialog's thread every few tens of milliseconds while a dialog
// is up (and once before it shows): true closes it as its "Cancelar" would.
// The program answers it from its signal flag. An empty function never does.
using Interrupcion = std::function<bool()>;

// What the token says of the tries left, as the retry dialog warns of it.
// Pocos: its count-low flag (a wrong PIN was entered since the last good
// one: it counts, it does not say how many are left). Ultimo: its final-try
// flag. Desconocido: after a wrong PIN the token set none of its counter
// flags, so it does not tell. Normal: nothing to say.
enum class IntentosRestantes { Normal, Pocos, Ultimo, Desconocido };

struct PINDialogInfo {
  std::string Label;
  std::string Manufacturer;
  std::string Subject;
  std::string SerialNumber;
  std::string ValidUntil;
  bool retry = false;
  // Read after a failed login; shown only with Retry.
  IntentosRestantes quedan = IntentosRestantes::Normal;
  long documentos = 0;
  std::string servidor;
  // The PIN lengths the token accepts, after a PIN outside them ("El PIN debe
  // tener entre 4 y 8 caracteres."); shown above the token when not empty.
  std::string largo;
};

std::string sanitize(std::string_view s);
// A field that the token or the server fills and that is shown on one line
// (label, manufacturer, serial number, server host): sanitized, and every
// control in it, line feeds included, shown as a visible escape.
std::string unaLinea(std::string_view s);
// Title and text of the PIN dialog.
std::pair<std::string, std::string> textoDelPIN(const PINDialogInfo& info);

// The typed PIN (never empty), or ErrCancelado (the user's cancel; an
// interruption also marked ErrInterrumpido).
Resultado<Secreto> ShowPINDialog(const PINDialogInfo& info, const Interrupcion& interrumpir);

// A reader with its own keypad: the PIN dialog's text followed by this line,
// with no PIN field and "Cancelar".
inline constexpr std::string_view kLineaLectora = "Ingresá el PIN en el teclado del lector.";
std::pair<std::string, std::string> textoDeLectora(const PINDialogInfo& info);
// Shows that dialog until `listo` answers true (asked on this thread every few
// tens of milliseconds while the login runs elsewhere), or ErrCancelado when
// the user cancelled or `interrumpir` answered true first (then also marked
// ErrInterrumpido).
Resultado<> EsperarLectora(const PINDialogInfo& info, const std::function<bool()>& listo,
                           const Interrupcion& interrumpir);

// A PIN-pad reader whose key asks for the PIN at each signature: while it
// lives, a window without buttons tells the user to type the PIN on the
// reader for each document. Made before the first signature, dropped after
// the last (or when the flow ends any other way).
inline constexpr std::string_view kLineaLectoraCadaFirma =
    "Ingresá el PIN en el teclado del lector cada vez que te lo pida: el token lo pide para "
    "cada firma.";
std::pair<std::string, std::string> textoDeLectoraCadaFirma(long documentos);
class AvisoDeLectora {
 public:
  explicit AvisoDeLectora(long documentos);
  ~AvisoDeLectora();
  AvisoDeLectora(const AvisoDeLectora&) = delete;
  AvisoDeLectora& operator=(const AvisoDeLectora&) = delete;
};

// No token connected: "Conectá el token…" with "Cancelar" until `listo`
// answers true (asked on this thread every few tens of milliseconds), then
// success. ErrCancelado when the user cancels or `interrumpir` answers true
// (then also marked ErrInterrumpido); ErrSinDialogo when nothing can be shown
// (`listo` is not asked).
inline constexpr const char* kTituloEsperaToken = "Sellomar — Conectá el token";
inline constexpr const char* kTextoEsperaToken =
    "Conectá el token…\n\nCuando lo conectes, Sellomar sigue solo. Si no lo tenés a mano, "
    "cancelá y volvé a intentar desde el sistema.";
Resultado<> EsperarToken(const std::function<bool()>& listo, const Interrupcion& interrumpir);

// The drivers take a while to open the token: "Leyendo el token…" with
// "Cancelar" until `listo` answers true (asked on this thread every few tens
// of milliseconds). ErrCancelado when the user cancels or `interrumpir`
// answers true (then also marked ErrInterrumpido). With neither a display nor
// a terminal the text goes to standard error and the wait still ends when
// `listo` says so.
inline constexpr const char* kTituloLeyendoToken = "Sellomar — Leyendo el token";
inline constexpr const char* kTextoLeyendoToken =
    "Leyendo el token…\n\nSuele tardar unos segundos. Si no termina, cancelá, desconectá el "
    "token, volvé a conectarlo e intentá de nuevo desde el sistema.";
Resultado<> EsperarLectura(const std::function<bool()>& listo, const Interrupcion& interrumpir);

// Notices. Every text goes out as visible text: controls and reordering
// marks as escapes, line breaks kept in the message only.
void aviso(const std::string& titulo, const std::string& mensaje, bool esError,
           const Interrupcion& interrumpir);
void ShowInfoDialog(const std::string& titulo, const std::string& mensaje,
                    const Interrupcion& interrumpir);
void ShowErrorDialog(const std::string& titulo, const std::string& mensaje,
                     const Interrupcion& interrumpir);

// Batch progress, only when there is more than one document: each update is
// logged and shown in a small window (the bridge's), opened at the first
// update and closed by Close or when the reporter goes away. Used from one
// thread only.
class Progress {
 public:
  explicit Progress(long total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Just before the actual-th document (counted from 1) is signed.
  void Update(long actual);
  void Close();

 private:
  long total_;
  std::function<void(long, long)> sink_;
  bool ventanaAbierta_ = false;
};
std::unique_ptr<Progress> NewProgress(long n);
// "Firmando k de n…", the log line and the window's text.
std::string textoDeProgreso(long actual, long total);
// Title of the progress window.
extern const char* const kTituloProgreso;
void mostrarProgreso(long actual, long total);

// The link delivered by the desktop at launch; empty when none arrived.
std::string URIDeArranque();

}  // namespace sellomar::ui
