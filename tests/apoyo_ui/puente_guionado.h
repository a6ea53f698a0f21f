// A scripted native bridge for tests: kyvPedirPIN answers from a queue,
// kyvAviso and the progress calls are recorded, kyvEsperarLectora answers as
// scripted, kyvEsperarURI returns a chosen link. Link
// `sellomar_puente_guionado` instead of `sellomar_puente`.
#pragma once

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
};

// One notice as the bridge received it.
struct Aviso {
  std::string titulo;
  std::string texto;
  bool esError = false;  // the flag was not 0
  int bandera = 0;       // the flag as passed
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

// One PIN-pad wait: its texts, how many times it asked `listo` and how it ended.
struct EsperaLectora {
  std::string titulo;
  std::string texto;
  int consultas = 0;
  int resultado = 0;
};
// How the next PIN-pad waits end, in order: true waits until `listo` answers
// nonzero (and returns 1), false is the user's cancel (0) before asking it.
// Once the queue is empty every wait waits for `listo`.
void GuionLectora(std::vector<bool> esperarHastaListo);
std::vector<EsperaLectora> EsperasLectora();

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

// Empty queues, no records, no launch link.
void ReiniciarGuion();

}  // namespace sellomar::prueba
