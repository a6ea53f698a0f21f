// The scripted bridge behind puente_guionado.h.
#include "apoyo_ui/puente_guionado.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "ui/puente.h"

namespace sellomar::prueba {

namespace {

// The one state shared by the test and the bridge calls, guarded by `mu`. `respuestas`, `lectora`
// and `token` are queues the test fills and the calls consume from the front; `link` is read
// without being used up; the two functions are actions run as a dialog opens; the remaining
// containers are records that grow until ReiniciarGuion.
struct Guion {
  std::mutex mu;
  std::deque<std::optional<std::string>> respuestas;
  std::vector<Dialogo> dialogos;
  std::vector<Aviso> avisos;
  std::optional<std::string> link;
  std::vector<double> esperas;
  std::vector<LlamadaProgreso> progreso;
  std::deque<bool> lectora;
  std::vector<EsperaLectora> esperasLectora;
  std::deque<FinToken> token;
  std::vector<EsperaToken> esperasToken;
  std::vector<Indicacion> indicaciones;
  std::function<void(int)> alPedirPIN;
  std::function<void()> alEsperarToken;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Guion& guion() {
  static Guion g;
  return g;
}

// Returns malloc memory that the receiver owns and must release with free. An empty text still
// yields a valid one-byte string, which keeps an empty PIN distinct from the null that means
// cancel. Running out of memory aborts, since returning null would look like that cancel.
char* copiar(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) std::abort();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace

void GuionPIN(std::vector<std::optional<std::string>> respuestas) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().respuestas.assign(respuestas.begin(), respuestas.end());
}

size_t RespuestasPendientes() {
  std::lock_guard<std::mutex> l(guion().mu);
  return guion().respuestas.size();
}

// Returns a copy made under the lock, as the other readers do, so a test can inspect it while
// another thread goes on recording.
std::vector<Dialogo> DialogosPIN() {
  std::lock_guard<std::mutex> l(guion().mu);
  return guion().dialogos;
}

std::vector<Aviso> Avisos() {
  std::lock_guard<std::mutex> l(guion().mu);
  return guion().avisos;
}

void LinkDeArranque(std::optional<std::string> link) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().link = std::move(link);
}

std::vector<double> EsperasPedidas() {
  std::lock_guard<std::mutex> l(guion().mu);
  return guion().esperas;
}

std::vector<LlamadaProgreso> LlamadasProgreso() {
  std::lock_guard<std::mutex> l(guion().mu);
  return guion().progreso;
}

void GuionLectora(std::vector<bool> esperarHastaListo) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().lectora.assign(esperarHastaListo.begin(), esperarHastaListo.end());
}

std::vector<EsperaLectora> EsperasLectora() {
  std::lock_guard<std::mutex> l(guion().mu);
  return guion().esperasLectora;
}

void GuionToken(std::vector<FinToken> fines) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().token.assign(fines.begin(), fines.end());
}

std::vector<EsperaToken> EsperasToken() {
  std::lock_guard<std::mutex> l(guion().mu);
  return guion().esperasToken;
}

std::vector<Indicacion> Indicaciones() {
  std::lock_guard<std::mutex> l(guion().mu);
  return guion().indicaciones;
}

void AlPedirPIN(std::function<void(int)> hacer) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().alPedirPIN = std::move(hacer);
}

void AlEsperarToken(std::function<void()> hacer) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().alEsperarToken = std::move(hacer);
}

// Scripts, records and actions go under a single lock, so no bridge call sees a half-cleared
// state. Emptying `dialogos` is also what restarts the prompt numbers at 1.
void ReiniciarGuion() {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().alPedirPIN = {};
  guion().alEsperarToken = {};
  guion().respuestas.clear();
  guion().dialogos.clear();
  guion().avisos.clear();
  guion().link.reset();
  guion().esperas.clear();
  guion().progreso.clear();
  guion().lectora.clear();
  guion().esperasLectora.clear();
  guion().token.clear();
  guion().esperasToken.clear();
  guion().indicaciones.clear();
}

// The poll's first answer, asked with the script's lock released.
bool interrumpido(KyvSondeo sondeo, void* dato) {
  // A null poll, or any answer other than KYV_INTERRUMPIDO, counts as not interrupted.
  return sondeo != nullptr && sondeo(dato) == KYV_INTERRUMPIDO;
}

// Asks the poll until it answers; the KYV_FIN_* value for that answer.
int esperarSondeo(KyvSondeo sondeo, void* dato, int* consultas) {
  // Answers of wait, wait, ready leave `*consultas` raised by 3 and return KYV_FIN_LISTO after two
  // pauses. Any value besides KYV_LISTO and KYV_ESPERAR ends the wait as interrupted. A null poll
  // counts as KYV_ESPERAR, so that wait has no end.
  for (;;) {
    ++*consultas;
    const int r = sondeo != nullptr ? sondeo(dato) : KYV_ESPERAR;
    if (r == KYV_LISTO) return KYV_FIN_LISTO;
    if (r != KYV_ESPERAR) return KYV_FIN_INTERRUMPIDO;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace sellomar::prueba

using sellomar::prueba::guion;

// Runs the test's action, asks the poll, records the prompt and then takes an answer. Null comes
// back in three cases: the poll interrupted, the queue was empty, or the scripted answer was a
// cancel.
extern "C" char* kyvPedirPIN(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                             void* dato) {
  std::function<void(int)> hacer;
  int numero = 0;
  {
    std::lock_guard<std::mutex> l(guion().mu);
    // The action is copied here and called after the lock is released: it may call GuionPIN or
    // another function that takes `mu`, and locking a std::mutex twice on one thread is undefined
    // and typically deadlocks.
    hacer = guion().alPedirPIN;
    // With two prompts already recorded, this one is number 3.
    numero = static_cast<int>(guion().dialogos.size()) + 1;
  }
  if (hacer) hacer(numero);
  // Asked after the action, so an action that triggers an interruption closes this same prompt.
  const bool cortado = sellomar::prueba::interrumpido(sondeo, dato);
  std::lock_guard<std::mutex> l(guion().mu);
  sellomar::prueba::Dialogo d;
  d.tituloNulo = titulo == nullptr;
  d.textoNulo = mensaje == nullptr;
  if (titulo) d.titulo = titulo;
  if (mensaje) d.texto = mensaje;
  d.interrumpido = cortado;
  guion().dialogos.push_back(std::move(d));
  // An interrupted prompt leaves the queue untouched: its answer still counts in
  // RespuestasPendientes and goes to the next prompt.
  if (cortado || guion().respuestas.empty()) return nullptr;
  std::optional<std::string> r = std::move(guion().respuestas.front());
  guion().respuestas.pop_front();
  if (!r) return nullptr;
  char* respuesta = sellomar::prueba::copiar(*r);
  // The answer is a PIN: the script's own copy is wiped before it is released.
  volatile char* q = r->data();
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // about to be released.
  for (size_t i = 0; i < r->capacity(); ++i) q[i] = 0;
  return respuesta;
}

extern "C" void kyvAviso(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo,
                         void* dato) {
  const bool cortado = sellomar::prueba::interrumpido(sondeo, dato);
  std::lock_guard<std::mutex> l(guion().mu);
  sellomar::prueba::Aviso a;
  a.interrumpido = cortado;
  if (titulo) a.titulo = titulo;
  if (mensaje) a.texto = mensaje;
  a.esError = esError != 0;
  // The raw flag is kept beside the boolean, so a test can tell a 2 from a 1 although both set
  // `esError`.
  a.bandera = esError;
  guion().avisos.push_back(std::move(a));
}

// Returns at once instead of waiting `espera`; the value is only recorded. The link is not
// consumed, so repeated calls each return a new copy.
extern "C" char* kyvEsperarURI(double espera) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().esperas.push_back(espera);
  if (!guion().link) return nullptr;
  return sellomar::prueba::copiar(*guion().link);
}

namespace {

// Takes the lock for the three progress calls below, which keeps them in one list in the order
// they arrived.
void registrarProgreso(sellomar::prueba::LlamadaProgreso llamada) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().progreso.push_back(std::move(llamada));
}

}  // namespace

extern "C" void kyvProgresoAbrir(const char* titulo, const char* texto) {
  using sellomar::prueba::LlamadaProgreso;
  // Null texts are stored as empty ones, because building a std::string from a null pointer is not
  // allowed.
  registrarProgreso({LlamadaProgreso::Abrir, titulo ? titulo : "", texto ? texto : "", 0});
}

extern "C" void kyvProgresoActualizar(const char* texto, double fraccion) {
  using sellomar::prueba::LlamadaProgreso;
  registrarProgreso({LlamadaProgreso::Actualizar, "", texto ? texto : "", fraccion});
}

extern "C" void kyvProgresoCerrar(void) {
  using sellomar::prueba::LlamadaProgreso;
  registrarProgreso({LlamadaProgreso::Cerrar, "", "", 0});
}

// The poll is asked with the script's lock released: it may take its time.
extern "C" int kyvEsperarLectora(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                                 void* dato) {
  // Stays true when the queue is empty, so an unscripted wait follows its poll.
  bool esperar = true;
  {
    std::lock_guard<std::mutex> l(guion().mu);
    if (!guion().lectora.empty()) {
      esperar = guion().lectora.front();
      guion().lectora.pop_front();
    }
  }
  sellomar::prueba::EsperaLectora e;
  if (titulo) e.titulo = titulo;
  if (mensaje) e.texto = mensaje;
  // A scripted cancel never asks the poll, so its record shows `consultas` at 0.
  e.resultado = esperar ? sellomar::prueba::esperarSondeo(sondeo, dato, &e.consultas)
                        : KYV_FIN_CANCELADO;
  const int resultado = e.resultado;
  std::lock_guard<std::mutex> l(guion().mu);
  guion().esperasLectora.push_back(std::move(e));
  return resultado;
}

// Works like kyvEsperarLectora, with an action run first and a third ending for a bridge that
// cannot show a dialog.
extern "C" int kyvEsperarToken(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                               void* dato) {
  using sellomar::prueba::FinToken;
  FinToken fin = FinToken::Esperar;
  std::function<void()> hacer;
  {
    std::lock_guard<std::mutex> l(guion().mu);
    hacer = guion().alEsperarToken;
  }
  // Runs before the queue is read, so the action can call GuionToken to choose how this very wait
  // ends.
  if (hacer) hacer();
  {
    std::lock_guard<std::mutex> l(guion().mu);
    if (!guion().token.empty()) {
      fin = guion().token.front();
      guion().token.pop_front();
    }
  }
  sellomar::prueba::EsperaToken e;
  if (titulo) e.titulo = titulo;
  if (mensaje) e.texto = mensaje;
  switch (fin) {
    case FinToken::Esperar:
      // No lock is held during this wait, so other threads can still read the records or change
      // the script.
      e.resultado = sellomar::prueba::esperarSondeo(sondeo, dato, &e.consultas);
      break;
    case FinToken::Cancelar:
      e.resultado = KYV_FIN_CANCELADO;
      break;
    case FinToken::SinDialogo:
      e.resultado = KYV_FIN_SIN_DIALOGO;
      break;
  }
  const int resultado = e.resultado;
  std::lock_guard<std::mutex> l(guion().mu);
  guion().esperasToken.push_back(std::move(e));
  return resultado;
}

// Returns immediately and has no poll; the instruction stays open only in the sense that no
// closing record follows it yet.
extern "C" void kyvIndicacionAbrir(const char* titulo, const char* mensaje) {
  std::lock_guard<std::mutex> l(guion().mu);
  guion().indicaciones.push_back({titulo ? titulo : "", mensaje ? mensaje : "", false});
}

extern "C" void kyvIndicacionCerrar(void) {
  std::lock_guard<std::mutex> l(guion().mu);
  // Recorded even when no opening came before, so a test can spot an unmatched or repeated
  // closing.
  guion().indicaciones.push_back({"", "", true});
}
