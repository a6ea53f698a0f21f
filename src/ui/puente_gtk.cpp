// The native bridge on a Linux desktop: GTK 3 dialogs. Everything runs on the
// process's main thread; each dialog runs its own modal loop and asks the
// caller's poll meanwhile, and the windows without a modal loop (progress, a
// reader's instruction) are kept alive by handling the pending events at each
// change. Every window is read by a screen reader: its title as its name, its
// text as its description and first in the reading order.
//
// Built as a module of its own (libsellomar_gtk.so), which the program loads
// only when it is about to show a window; its one exported function hands
// over the table of puente_linux.h.
#include <gtk/gtk.h>
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "ui/puente_linux.h"

namespace sellomar::ui::gtk {

namespace {

// Responses of a modal dialog that its poll ended (GTK's own are negative).
constexpr int kRespuestaLista = 1;
constexpr int kRespuestaInterrumpida = 2;
// How often a modal dialog asks its poll, in milliseconds.
constexpr guint kIntervaloSondeoMs = 40;
// The longest wait for a window to show its new contents.
constexpr gint64 kEsperaDibujoUs = gint64{200} * 1000;
// The widest a text grows before it wraps, in characters; a larger font makes
// the window wider, up to the screen's edge (see ajustarAPantalla).
constexpr gint kAnchoTextoCaracteres = 64;

// A window that stays up while the main thread works (no modal loop): the
// batch progress, the PIN-pad reader's standing instruction.
struct VentanaFija {
  GtkWidget* ventana = nullptr;
  GtkLabel* texto = nullptr;
  GtkProgressBar* barra = nullptr;  // the progress window's only
  bool dibujado = false;
};

// The bridge's whole state: the two windows that outlive a call.
struct Estado {
  VentanaFija progreso;
  VentanaFija indicacion;
};
Estado gEstado;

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

// What a screen reader says of a window when it opens: its title (the
// window's name, which GTK takes from the title) and then `texto`.
void describir(GtkWidget* w, const char* texto) {
  atk_object_set_description(gtk_widget_get_accessible(w), mostrable(texto));
}

// A wrapped, non-editable text. Long words (an escaped serial number) break
// too: nothing runs past the window's edge.
GtkWidget* etiqueta(const char* texto) {
  GtkWidget* l = gtk_label_new(mostrable(texto));
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(l), kAnchoTextoCaracteres);
  gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
  gtk_label_set_selectable(GTK_LABEL(l), FALSE);
  return l;
}

// A text never wider than most of the screen: with a large font the window
// grows taller instead of running past the screen's edge.
void ajustarAPantalla(GtkWidget* l) {
  GdkScreen* pantalla = gtk_widget_get_screen(l);
  if (pantalla == nullptr) return;
  GdkDisplay* display = gdk_screen_get_display(pantalla);
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // Measured with this label's own font.
  PangoLayout* medida = gtk_widget_create_pango_layout(l, "0");
  int anchoCaracter = 0;
  pango_layout_get_pixel_size(medida, &anchoCaracter, nullptr);
  g_object_unref(medida);
  if (anchoCaracter <= 0) return;
  const int maximo = (area.width * 3 / 4) / anchoCaracter;
  if (maximo < kAnchoTextoCaracteres) {
    gtk_label_set_max_width_chars(GTK_LABEL(l), maximo > 10 ? maximo : 10);
  }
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

// The dialog's text, first in its content and in the reading order, and its
// description.
void ponerTexto(GtkDialog* d, const char* mensaje) {
  GtkWidget* l = etiqueta(mensaje);
  ajustarAPantalla(l);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(d)), l, FALSE, FALSE, 0);
  describir(GTK_WIDGET(d), mensaje);
}

// ---- The poll while a dialog waits -----------------------------------------

// While a modal dialog waits for the user, its poll is asked every few tens
// of milliseconds; an answer other than KYV_ESPERAR ends the dialog with the
// matching response.
struct Vigilancia {
  GtkDialog* dialogo;
  KyvSondeo sondeo;
  void* dato;
  guint fuente;
};

int respuestaDelSondeo(int r) { return r == KYV_LISTO ? kRespuestaLista : kRespuestaInterrumpida; }

gboolean vigilar(gpointer p) {
  auto* v = static_cast<Vigilancia*>(p);
  const int r = v->sondeo(v->dato);
  if (r == KYV_ESPERAR) return G_SOURCE_CONTINUE;
  v->fuente = 0;
  gtk_dialog_response(v->dialogo, respuestaDelSondeo(r));
  return G_SOURCE_REMOVE;
}

// Shows the dialog and waits for its answer, or for the poll to end it; a
// poll that has already ended the wait shows nothing.
int correr(GtkDialog* d, KyvSondeo sondeo, void* dato) {
  if (sondeo != nullptr) {
    const int r = sondeo(dato);
    if (r != KYV_ESPERAR) return respuestaDelSondeo(r);
  }
  gtk_window_present(GTK_WINDOW(d));
  Vigilancia v{d, sondeo, dato, 0};
  if (sondeo != nullptr) v.fuente = g_timeout_add(kIntervaloSondeoMs, vigilar, &v);
  const int respuesta = gtk_dialog_run(d);
  if (v.fuente != 0) g_source_remove(v.fuente);
  return respuesta;
}

void quitar(GtkWidget* w) {
  gtk_widget_destroy(w);
  procesarPendientes();
}

// ---- Windows without a modal loop -------------------------------------------

gboolean alDibujar(GtkWidget*, cairo_t*, gpointer p) {
  static_cast<VentanaFija*>(p)->dibujado = true;
  return FALSE;
}

// Handles events until the window has been painted again, so that what it
// shows is on the screen before the main thread goes back to work.
void mostrarYa(VentanaFija& v) {
  v.dibujado = false;
  gtk_widget_queue_draw(v.ventana);
  const gint64 fin = g_get_monotonic_time() + kEsperaDibujoUs;
  while (!v.dibujado && g_get_monotonic_time() < fin) {
    if (!gtk_main_iteration_do(FALSE)) g_usleep(2000);
  }
  procesarPendientes();
}

void cerrarFija(VentanaFija& v) {
  if (v.ventana == nullptr) return;
  GtkWidget* w = v.ventana;
  v = VentanaFija{};
  quitar(w);
}

// A window without buttons that nobody can close: a batch cannot stop
// halfway, and a reader's instruction stays until the signatures end.
void abrirFija(VentanaFija& v, const char* titulo, const char* texto, bool barra) {
  cerrarFija(v);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), mostrable(titulo));
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(GTK_WINDOW(w), 360, -1);
  gtk_window_set_deletable(GTK_WINDOW(w), FALSE);
  g_signal_connect(w, "delete-event", G_CALLBACK(gtk_true), nullptr);
  alFrente(GTK_WINDOW(w));

  GtkWidget* caja = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(caja), 18);
  GtkWidget* l = etiqueta(texto);
  ajustarAPantalla(l);
  gtk_box_pack_start(GTK_BOX(caja), l, FALSE, FALSE, 0);
  v.ventana = w;
  v.texto = GTK_LABEL(l);
  if (barra) {
    GtkWidget* b = gtk_progress_bar_new();
    // Read by name with its value: the text says which document, the bar how
    // far the batch has gone.
    atk_object_set_name(gtk_widget_get_accessible(b), "Avance de la tanda");
    atk_object_add_relationship(gtk_widget_get_accessible(b), ATK_RELATION_DESCRIBED_BY,
                                gtk_widget_get_accessible(l));
    gtk_box_pack_start(GTK_BOX(caja), b, FALSE, FALSE, 0);
    v.barra = GTK_PROGRESS_BAR(b);
  }
  gtk_container_add(GTK_CONTAINER(w), caja);
  describir(w, texto);
  g_signal_connect(w, "draw", G_CALLBACK(alDibujar), &v);

  gtk_widget_show_all(w);
  gtk_window_present(GTK_WINDOW(w));
  mostrarYa(v);
}

// ---- Waits for something outside the dialog ---------------------------------

// Shows `mensaje` with "Cancelar" until the poll answers or the user cancels.
int esperar(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  GtkDialog* d = dialogo(titulo);
  gtk_dialog_add_button(d, "Cancelar", GTK_RESPONSE_CANCEL);
  ponerTexto(d, mensaje);
  gtk_widget_show_all(gtk_dialog_get_content_area(d));
  const int respuesta = correr(d, sondeo, dato);
  quitar(GTK_WIDGET(d));
  if (respuesta == kRespuestaLista) return KYV_FIN_LISTO;
  if (respuesta == kRespuestaInterrumpida) return KYV_FIN_INTERRUMPIDO;
  return KYV_FIN_CANCELADO;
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

char* PedirPIN(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  GtkDialog* d = dialogo(titulo);
  gtk_dialog_add_buttons(d, "Cancelar", GTK_RESPONSE_CANCEL, "Firmar", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(d, GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(
      gtk_widget_get_style_context(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_ACCEPT)),
      GTK_STYLE_CLASS_SUGGESTED_ACTION);

  // Reading order: the text, the field's label, the field, the buttons.
  ponerTexto(d, mensaje);
  GtkWidget* area = gtk_dialog_get_content_area(d);
  GtkWidget* campo = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(campo), FALSE);
  gtk_entry_set_activates_default(GTK_ENTRY(campo), TRUE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(campo), "PIN del token");
  gtk_entry_set_input_purpose(GTK_ENTRY(campo), GTK_INPUT_PURPOSE_PASSWORD);
  // The field's name, for a screen reader and on the screen: a label tied to
  // it (Alt+P also moves to it).
  GtkWidget* nombre = gtk_label_new_with_mnemonic("_PIN del token");
  gtk_label_set_xalign(GTK_LABEL(nombre), 0.0f);
  gtk_label_set_mnemonic_widget(GTK_LABEL(nombre), campo);
  // Named as well, for readers that do not follow the label relation.
  atk_object_set_name(gtk_widget_get_accessible(campo), "PIN del token");
  gtk_box_pack_start(GTK_BOX(area), nombre, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(area), campo, FALSE, FALSE, 0);
  gtk_widget_show_all(area);
  gtk_widget_grab_focus(campo);

  // Escape, "Cancelar", closing the window and the poll all end in a
  // response other than "Firmar".
  const int respuesta = correr(d, sondeo, dato);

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

void Aviso(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo, void* dato) {
  // A message dialog is read as an alert: its title, then its text.
  GtkWidget* w = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                        esError != 0 ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_NONE, "%s", mostrable(titulo));
  GtkDialog* d = GTK_DIALOG(w);
  const char* cuerpo = mostrable(mensaje);
  if (*cuerpo != '\0') {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", cuerpo);
  }
  // GTK names a message dialog by its kind ("Error"): named by its title instead.
  AtkObject* accesible = gtk_widget_get_accessible(w);
  atk_object_set_role(accesible, ATK_ROLE_ALERT);
  atk_object_set_name(accesible, mostrable(titulo));
  describir(w, cuerpo);
  gtk_window_set_title(GTK_WINDOW(w), mostrable(titulo));
  alFrente(GTK_WINDOW(w));
  gtk_dialog_add_button(d, "Aceptar", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
  correr(d, sondeo, dato);
  quitar(w);
}

void ProgresoCerrar() { cerrarFija(gEstado.progreso); }

void ProgresoAbrir(const char* titulo, const char* texto) {
  abrirFija(gEstado.progreso, titulo, texto, /*barra=*/true);
}

void ProgresoActualizar(const char* texto, double fraccion) {
  VentanaFija& v = gEstado.progreso;
  if (v.ventana == nullptr) return;
  gtk_label_set_text(v.texto, mostrable(texto));
  describir(v.ventana, texto);
  gtk_progress_bar_set_fraction(v.barra, fraccion < 0 ? 0 : fraccion > 1 ? 1 : fraccion);
  mostrarYa(v);
}

int EsperarLectora(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  return esperar(titulo, mensaje, sondeo, dato);
}

int EsperarToken(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  return esperar(titulo, mensaje, sondeo, dato);
}

void IndicacionAbrir(const char* titulo, const char* mensaje) {
  abrirFija(gEstado.indicacion, titulo, mensaje, /*barra=*/false);
}

void IndicacionCerrar() { cerrarFija(gEstado.indicacion); }

}  // namespace sellomar::ui::gtk

extern "C" __attribute__((visibility("default"))) const sellomar::ui::gtk::Funciones*
sellomar_puente_gtk() {
  using namespace sellomar::ui::gtk;
  static const Funciones funciones = {
      sizeof(Funciones), kVersionModulo, Iniciar,        PedirPIN,        Aviso,
      ProgresoAbrir,     ProgresoActualizar, ProgresoCerrar, EsperarLectora, EsperarToken,
      IndicacionAbrir,   IndicacionCerrar,
  };
  return &funciones;
}
