// The portable half of the user interface: PIN dialog text and prompt,
// notices, batch progress and the launch link.
#pragma once

#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "comun/error.h"
#include "comun/secreto.h"

namespace sellomar::ui {

extern const Error ErrCancelado;

// What the token says of the tries left, as the retry dialog warns of it.
// Desconocido: after a failed login the token set none of its counter flags,
// so it does not tell.
enum class IntentosRestantes { Normal, Pocos, Ultimo, Desconocido };

struct PINDialogInfo {
  std::string Label;
  std::string Manufacturer;
  std::string Subject;
  std::string SerialNumber;
  std::string ValidUntil;
  bool Retry = false;
  // Read after a failed login; shown only with Retry.
  IntentosRestantes Quedan = IntentosRestantes::Normal;
  long Documentos = 0;
  std::string Servidor;
  // The PIN lengths the token accepts, after a PIN outside them ("El PIN debe
  // tener entre 4 y 8 caracteres."); shown above the token when not empty.
  std::string Largo;
};

std::string sanitize(std::string_view s);
// Title and text of the PIN dialog.
std::pair<std::string, std::string> textoDelPIN(const PINDialogInfo& info);

// The typed PIN (never empty), or ErrCancelado.
Resultado<Secreto> ShowPINDialog(const PINDialogInfo& info);

// A reader with its own keypad: the PIN dialog's text followed by this line,
// with no PIN field and "Cancelar".
inline constexpr std::string_view kLineaLectora = "Ingresá el PIN en el teclado del lector.";
std::pair<std::string, std::string> textoDeLectora(const PINDialogInfo& info);
// Shows that dialog until `listo` answers true (asked on this thread every few
// tens of milliseconds while the login runs elsewhere), or ErrCancelado when
// the user cancelled first.
Resultado<> EsperarLectora(const PINDialogInfo& info, const std::function<bool()>& listo);

void aviso(const std::string& titulo, const std::string& mensaje, bool esError);
void ShowInfoDialog(const std::string& titulo, const std::string& mensaje);
void ShowErrorDialog(const std::string& titulo, const std::string& mensaje);

// Batch progress, only when there is more than one document: each update is
// logged and shown in a small window (the bridge's), opened at the first
// update and closed by Close or when the reporter goes away.
class Progress {
 public:
  explicit Progress(long total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Update(long actual, long total);
  void Close();

 private:
  std::mutex mu_;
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
