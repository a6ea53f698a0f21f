// A scripted native bridge for tests: kyvPedirPIN answers from a queue,
// kyvAviso, the progress and the instruction calls are recorded,
// kyvEsperarLectora and kyvEsperarToken answer as scripted, kyvEsperarURI
// returns a chosen link. Link `sellomar_puente_guionado` instead of
// `sellomar_puente`.
//
// Every call that takes a poll asks it once before anything else, as the
// real bridges do before showing a window: when it answers KYV_INTERRUMPIDO
// the call ends as a real dialog closed by it would (a prompt without
// answer, a notice dismissed, a wait interrupted), and that is recorded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sellomar::prueba {

// One PIN prompt as the bridge received it.
struct Dialogo {
  std::string titulo;
  std::string texto;
  bool tituloNulo = false;  // the pointer was null
  bool textoNulo = false;
  bool interrumpido = false;  // its poll closed it (no answer was taken)
};

// One notice as the bridge received it.
struct Aviso {
  std::string titulo;
  std::string texto;
  bool esError = false;  // the flag was not 0
  int bandera = 0;       // the flag as passed
  bool interrumpido = false;  // its poll closed it
};

// One call of the progress window, as the bridge received it.
struct LlamadaProgreso {
  enum Tipo { Abrir, Actualizar, Cerrar } tipo;
  std::string titulo;  // Abrir
  std::string texto;   // Abrir, Actualizar
  double fraccion = 0;  // Actualizar

  bool operator==(const LlamadaProgreso&) const = default;
};
std::vector<LlamadaProgreso> LlamadasProgreso();

// One PIN-pad or token wait: its texts, how many times it asked its poll and
// how it ended (a KYV_FIN_* value).
struct EsperaLectora {
  std::string titulo;
  std::string texto;
  int consultas = 0;
  int resultado = 0;
};
using EsperaToken = EsperaLectora;
// How the next PIN-pad waits end, in order: true waits until `listo` answers
// nonzero (and returns 1), false is the user's cancel (0) before asking it.
// Once the queue is empty every wait waits for `listo`.
void GuionLectora(std::vector<bool> esperarHastaListo);
std::vector<EsperaLectora> EsperasLectora();

// How the next token waits end, in order: Esperar asks the poll every few
// milliseconds until it answers (ready or interrupted), Cancelar is the
// user's cancel before asking it, SinDialogo is a bridge that can show
// nothing. Once the queue is empty every wait waits.
enum class FinToken { Esperar, Cancelar, SinDialogo };
void GuionToken(std::vector<FinToken> fines);
std::vector<EsperaToken> EsperasToken();

// The standing instructions (kyvIndicacionAbrir/Cerrar), in order: an opening
// with its texts, or a closing (both texts empty, `cierre` set).
struct Indicacion {
  std::string titulo;
  std::string texto;
  bool cierre = false;
  bool operator==(const Indicacion&) const = default;
};
std::vector<Indicacion> Indicaciones();

// The answers of the next PIN prompts, in order: a text is what the user
// typed (possibly empty), nullopt is a cancel. Replaces the previous queue.
// Once the queue is empty every prompt is cancelled.
void GuionPIN(std::vector<std::optional<std::string>> respuestas);
// Answers still waiting in the queue.
size_t RespuestasPendientes();

// Every prompt and every notice since the last reset, in order.
std::vector<Dialogo> DialogosPIN();
std::vector<Aviso> Avisos();

// What kyvEsperarURI returns (nullopt: no link). Stays until changed or reset.
void LinkDeArranque(std::optional<std::string> link);
// The waits kyvEsperarURI was called with, in order.
std::vector<double> EsperasPedidas();

// What the user does while a dialog is up: called as each PIN prompt opens
// (with its number since the last reset, from 1) and as each token wait
// opens, on the thread that opens it, before the scripted answer. Empty:
// nothing. Cleared by ReiniciarGuion.
void AlPedirPIN(std::function<void(int)> hacer);
void AlEsperarToken(std::function<void()> hacer);

// Empty queues, no records, no launch link, no actions.
void ReiniciarGuion();

}  // namespace sellomar::prueba
