// The native bridge on a Linux desktop: GTK 3 dialogs. Everything runs on the
// process's main thread; each dialog runs its own modal loop, and the progress
// window is kept alive by handling the pending events at each update.
//
// Built as a module of its own (libsellomar_gtk.so), which the program loads
// only when it is about to show a window; its one exported function hands
// over the table of puente_linux.h.
#include <gtk/gtk.h>
#include <langinfo.h>
#include <signal.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "ui/puente_linux.h"

namespace sellomar::ui::gtk {

namespace {

// Response of the PIN-pad wait when the reader has finished.
constexpr int kRespuestaLectoraLista = 1;
// How often the PIN-pad wait asks whether the reader has finished.
constexpr guint kIntervaloLectoraMs = 40;
// The longest wait for a window to show its new contents.
constexpr gint64 kEsperaDibujoUs = gint64{200} * 1000;

// What GTK is given to show: a null text or bytes that are not UTF-8 show empty.
const char* mostrable(const char* s) {
  return s != nullptr && g_utf8_validate(s, -1, nullptr) ? s : "";
}

void procesarPendientes() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The agent is started from a browser: its windows are centred, above the
// others and ask for attention, so that none is lost behind the browser.
void alFrente(GtkWindow* w) {
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_urgency_hint(w, TRUE);
  gtk_window_set_resizable(w, FALSE);
}

// A wrapped, non-editable text.
GtkWidget* etiqueta(const char* texto) {
  GtkWidget* l = gtk_label_new(mostrable(texto));
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(l), 64);
  gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
  gtk_label_set_selectable(GTK_LABEL(l), FALSE);
  return l;
}

// A modal dialog without parent, its texts and buttons set by the caller.
GtkDialog* dialogo(const char* titulo) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), mostrable(titulo));
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  alFrente(GTK_WINDOW(d));
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(d));
  gtk_container_set_border_width(GTK_CONTAINER(area), 12);
  gtk_box_set_spacing(GTK_BOX(area), 12);
  return GTK_DIALOG(d);
}

// ---- Signals while a dialog waits ------------------------------------------

// While a modal dialog waits for the user, SIGINT, SIGTERM and SIGHUP close it
// as its "Cancelar" would. Once it is closed the previous handlers are back and
// the signal is delivered to them, as if the dialog had not been there.
constexpr int kSenales[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCantidadSenales = sizeof(kSenales) / sizeof(kSenales[0]);
// How often the dialog looks at whether a signal came.
constexpr guint kIntervaloSenalMs = 50;

volatile sig_atomic_t gSenal = 0;

extern "C" void alRecibirSenal(int senal) {
  if (gSenal == 0) gSenal = senal;
}

class SenalesCancelan {
 public:
  explicit SenalesCancelan(GtkDialog* d) : dialogo_(d) {
    gSenal = 0;
    for (int i = 0; i < kCantidadSenales; ++i) {
      // A signal the process ignores stays ignored.
      if (sigaction(kSenales[i], nullptr, &anteriores_[i]) != 0) continue;
      if (anteriores_[i].sa_handler == SIG_IGN) continue;
      struct sigaction nueva {};
      nueva.sa_handler = alRecibirSenal;
      sigemptyset(&nueva.sa_mask);
      nueva.sa_flags = SA_RESTART;
      instalado_[i] = sigaction(kSenales[i], &nueva, nullptr) == 0;
    }
    fuente_ = g_timeout_add(kIntervaloSenalMs, mirar, this);
  }
  SenalesCancelan(const SenalesCancelan&) = delete;
  SenalesCancelan& operator=(const SenalesCancelan&) = delete;

  ~SenalesCancelan() {
    if (fuente_ != 0) g_source_remove(fuente_);
    for (int i = 0; i < kCantidadSenales; ++i) {
      if (instalado_[i]) sigaction(kSenales[i], &anteriores_[i], nullptr);
    }
    const int senal = gSenal;
    gSenal = 0;
    if (senal != 0) (void)raise(senal);
  }

 private:
  static gboolean mirar(gpointer p) {
    auto* self = static_cast<SenalesCancelan*>(p);
    if (gSenal == 0) return G_SOURCE_CONTINUE;
    self->fuente_ = 0;
    gtk_dialog_response(self->dialogo_, GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }

  GtkDialog* dialogo_;
  guint fuente_ = 0;
  struct sigaction anteriores_[kCantidadSenales] {};
  bool instalado_[kCantidadSenales] = {};
};

// Shows the dialog, waits for its answer (or a signal) and takes it off the
// screen.
int correr(GtkDialog* d) {
  gtk_window_present(GTK_WINDOW(d));
  const SenalesCancelan senales(d);
  return gtk_dialog_run(d);
}

void quitar(GtkWidget* w) {
  gtk_widget_destroy(w);
  procesarPendientes();
}

// ---- Progress --------------------------------------------------------------

struct Progreso {
  GtkWidget* ventana = nullptr;
  GtkLabel* texto = nullptr;
  GtkProgressBar* barra = nullptr;
  bool dibujado = false;
};

Progreso gProgreso;

gboolean alDibujar(GtkWidget*, cairo_t*, gpointer) {
  gProgreso.dibujado = true;
  return FALSE;
}

// Handles events until the window has been painted again, so that what the
// batch reports is on the screen before the next document is signed.
void mostrarYa() {
  gProgreso.dibujado = false;
  gtk_widget_queue_draw(gProgreso.ventana);
  const gint64 fin = g_get_monotonic_time() + kEsperaDibujoUs;
  while (!gProgreso.dibujado && g_get_monotonic_time() < fin) {
    if (!gtk_main_iteration_do(FALSE)) g_usleep(2000);
  }
  procesarPendientes();
}

// ---- PIN-pad wait ------------------------------------------------------------

struct EsperaLectora {
  int (*listo)(void*);
  void* dato;
  GtkDialog* dialogo;
  bool terminada;
};

gboolean mirarLectora(gpointer p) {
  auto* e = static_cast<EsperaLectora*>(p);
  if (e->listo(e->dato) == 0) return G_SOURCE_CONTINUE;
  e->terminada = true;
  gtk_dialog_response(e->dialogo, kRespuestaLectoraLista);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool Iniciar() {
  // The texts are UTF-8, and so must be the character type for GTK to hand
  // the titles to the window system: the user's setting when it is UTF-8,
  // C.UTF-8 otherwise. The rest of the locale stays the C library's default,
  // so that nothing else in the program changes with the desktop's language.
  const char* tipo = std::setlocale(LC_CTYPE, "");
  if (tipo == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    (void)std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  gtk_disable_setlocale();
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

char* PedirPIN(const char* titulo, const char* mensaje) {
  GtkDialog* d = dialogo(titulo);
  gtk_dialog_add_buttons(d, "Cancelar", GTK_RESPONSE_CANCEL, "Firmar", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(d, GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(
      gtk_widget_get_style_context(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_ACCEPT)),
      GTK_STYLE_CLASS_SUGGESTED_ACTION);

  GtkWidget* area = gtk_dialog_get_content_area(d);
  gtk_box_pack_start(GTK_BOX(area), etiqueta(mensaje), FALSE, FALSE, 0);
  GtkWidget* campo = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(campo), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(campo), TRUE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(campo), "PIN del token");
  gtk_entry_set_input_purpose(GTK_ENTRY(campo), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_box_pack_start(GTK_BOX(area), campo, FALSE, FALSE, 0);
  gtk_widget_show_all(area);
  gtk_widget_grab_focus(campo);

  // Escape, "Cancelar" and closing the window all end in a response other
  // than "Firmar".
  const int respuesta = correr(d);

  GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(campo));
  char* pin = nullptr;
  if (respuesta == GTK_RESPONSE_ACCEPT) {
    const size_t n = gtk_entry_buffer_get_bytes(buffer);
    pin = static_cast<char*>(std::malloc(n + 1));
    if (pin == nullptr) std::abort();
    std::memcpy(pin, gtk_entry_buffer_get_text(buffer), n);
    pin[n] = '\0';
  }
  // The entry's buffer overwrites the text it deletes.
  gtk_entry_buffer_delete_text(buffer, 0, -1);
  quitar(GTK_WIDGET(d));
  return pin;
}

void Aviso(const char* titulo, const char* mensaje, int esError) {
  GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                        esError != 0 ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_NONE, "%s", mostrable(titulo));
  GtkDialog* d = GTK_DIALOG(w);
  const char* cuerpo = mostrable(mensaje);
  if (*cuerpo != '\0') {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", cuerpo);
  }
  gtk_window_set_title(GTK_WINDOW(w), mostrable(titulo));
  alFrente(GTK_WINDOW(w));
  gtk_dialog_add_button(d, "Aceptar", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
  correr(d);
  quitar(w);
}

void ProgresoCerrar();

void ProgresoAbrir(const char* titulo, const char* texto) {
  if (gProgreso.ventana != nullptr) ProgresoCerrar();
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), mostrable(titulo));
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(GTK_WINDOW(w), 360, -1);
  // A batch cannot stop halfway: no cancel button, and the window stays.
  gtk_window_set_deletable(GTK_WINDOW(w), FALSE);
  g_signal_connect(w, "delete-event", G_CALLBACK(gtk_true), nullptr);
  alFrente(GTK_WINDOW(w));

  GtkWidget* caja = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(caja), 18);
  GtkWidget* l = etiqueta(texto);
  GtkWidget* barra = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(caja), l, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(caja), barra, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w), caja);
  g_signal_connect(w, "draw", G_CALLBACK(alDibujar), nullptr);

  gProgreso.ventana = w;
  gProgreso.texto = GTK_LABEL(l);
  gProgreso.barra = GTK_PROGRESS_BAR(barra);
  gtk_widget_show_all(w);
  gtk_window_present(GTK_WINDOW(w));
  mostrarYa();
}

void ProgresoActualizar(const char* texto, double fraccion) {
  if (gProgreso.ventana == nullptr) return;
  gtk_label_set_text(gProgreso.texto, mostrable(texto));
  gtk_progress_bar_set_fraction(gProgreso.barra, fraccion < 0 ? 0 : fraccion > 1 ? 1 : fraccion);
  mostrarYa();
}

void ProgresoCerrar() {
  if (gProgreso.ventana == nullptr) return;
  GtkWidget* w = gProgreso.ventana;
  gProgreso = Progreso{};
  quitar(w);
}

int EsperarLectora(const char* titulo, const char* mensaje, int (*listo)(void*), void* dato) {
  GtkDialog* d = dialogo(titulo);
  gtk_dialog_add_button(d, "Cancelar", GTK_RESPONSE_CANCEL);
  GtkWidget* area = gtk_dialog_get_content_area(d);
  gtk_box_pack_start(GTK_BOX(area), etiqueta(mensaje), FALSE, FALSE, 0);
  gtk_widget_show_all(area);

  EsperaLectora espera{listo, dato, d, false};
  const guint fuente = g_timeout_add(kIntervaloLectoraMs, mirarLectora, &espera);
  const int respuesta = correr(d);
  if (!espera.terminada) g_source_remove(fuente);
  quitar(GTK_WIDGET(d));
  return respuesta == kRespuestaLectoraLista ? 1 : 0;
}

}  // namespace sellomar::ui::gtk

extern "C" __attribute__((visibility("default"))) const sellomar::ui::gtk::Funciones*
sellomar_puente_gtk() {
  using namespace sellomar::ui::gtk;
  static const Funciones funciones = {
      sizeof(Funciones), kVersionModulo,     Iniciar,        PedirPIN,       Aviso,
      ProgresoAbrir,     ProgresoActualizar, ProgresoCerrar, EsperarLectora,
  };
  return &funciones;
}
