// Drives the Linux bridge for the GTK tests: one call per run, chosen by the
// first argument, on the display given by DISPLAY. What each window showed is
// read from its widgets (from inside this process, while the window is up) and
// printed one fact per line; the call's result is the last line.
//
//   conductor_gtk pin                 kyvPedirPIN
//   conductor_gtk aviso info|error    kyvAviso
//   conductor_gtk progreso            two batch reporters (5 and 3 documents)
//   conductor_gtk lectora             kyvEsperarLectora; ready when "listo" is read
//   conductor_gtk token               kyvEsperarToken with the program's texts; ready
//                                     when "listo" is read
//   conductor_gtk indicacion          the PIN-pad reader's instruction, until "sigue"
//   conductor_gtk pin-real            kyvPedirPIN with the program's texts for a
//                                     retry with one try left, a batch of 3
//   conductor_gtk pin-hostil          as pin-real, with a serial number of 40 line
//                                     feeds and a fake server block
//   conductor_gtk lectora-real        kyvEsperarLectora with the program's texts
//
// Lines read from standard input let the test say when to go on: "sigue"
// after a pause, "listo" for the PIN-pad wait. SIGINT, SIGTERM and SIGHUP are
// recorded by a handler of the driver's own, as the program's are; the
// dialogs' poll answers from it, and the first one received is printed
// ("senal=N") before the result.
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "comun/log.h"
#include "ui/puente.h"
#include "ui/ui.h"

namespace {

volatile sig_atomic_t gSenalPropia = 0;
extern "C" void anotarSenal(int senal) {
  if (gSenalPropia == 0) gSenalPropia = senal;
}

constexpr const char* kTituloPIN = "Sellomar — Firma digital con token físico";
constexpr const char* kTextoPIN =
    "TOKEN DETECTADO\nToken de Prueba  ·  Fabricante\nCUIL: 20123456789\n\nLAS FIRMAS VAN A "
    "ESTE SERVIDOR\nfirmador.nube.example\nSi no lo reconocés, no pongas el PIN: cancelá y "
    "avisá a sistemas.";

void decir(const std::string& linea) {
  std::string l;
  for (const char c : linea) l += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::printf("%s\n", l.c_str());
  std::fflush(stdout);
}

// ---- What a window shows ---------------------------------------------------

void describirHijos(GtkWidget* w);

void describirUno(GtkWidget* w, gpointer) {
  if (!gtk_widget_get_visible(w)) return;
  if (GTK_IS_BUTTON(w)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(w));
    decir(std::string("boton=") + (l ? l : ""));
    // Where to click it, in the window's coordinates.
    int x = 0, y = 0;
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), a.width / 2, a.height / 2, &x,
                                     &y);
    decir(std::string("clic ") + (l ? l : "") + "=" + std::to_string(x) + " " + std::to_string(y));
    return;
  }
  if (GTK_IS_ENTRY(w)) {
    GtkEntry* e = GTK_ENTRY(w);
    const char* pista = gtk_entry_get_placeholder_text(e);
    decir("entrada visible=" + std::to_string(gtk_entry_get_visibility(e)) +
          " activa_defecto=" + std::to_string(gtk_entry_get_activates_default(e)) +
          " pista=" + (pista ? pista : ""));
    return;
  }
  if (GTK_IS_PROGRESS_BAR(w)) {
    char f[32];
    std::snprintf(f, sizeof f, "%.2f", gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w)));
    decir(std::string("barra=") + f);
    return;
  }
  if (GTK_IS_LABEL(w)) {
    // The label of a button is told with the button.
    if (GTK_IS_BUTTON(gtk_widget_get_parent(w))) return;
    const char* t = gtk_label_get_text(GTK_LABEL(w));
    if (t != nullptr && *t != '\0') {
      decir(std::string("etiqueta=") + t + " editable=" +
            std::to_string(gtk_label_get_selectable(GTK_LABEL(w))) +
            " envuelve=" + std::to_string(gtk_label_get_line_wrap(GTK_LABEL(w))));
    }
    return;
  }
  if (GTK_IS_CONTAINER(w)) describirHijos(w);
}

void describirHijos(GtkWidget* w) {
  gtk_container_forall(GTK_CONTAINER(w), describirUno, nullptr);
}

void describirVentana(GtkWindow* v) {
  decir(std::string("ventana=") + gtk_window_get_title(v));
  decir("modal=" + std::to_string(gtk_window_get_modal(v)) +
        " urgente=" + std::to_string(gtk_window_get_urgency_hint(v)) +
        " cerrable=" + std::to_string(gtk_window_get_deletable(v)));
  GtkWindowPosition pos;
  g_object_get(v, "window-position", &pos, nullptr);
  decir("centrada=" + std::to_string(pos == GTK_WIN_POS_CENTER));
  if (GTK_IS_MESSAGE_DIALOG(v)) {
    GtkMessageType tipo;
    g_object_get(v, "message-type", &tipo, nullptr);
    decir(std::string("estilo=") + (tipo == GTK_MESSAGE_ERROR  ? "error"
                                    : tipo == GTK_MESSAGE_INFO ? "info"
                                                               : "otro"));
  }
  GtkWidget* defecto = gtk_window_get_default_widget(v);
  if (defecto != nullptr && GTK_IS_BUTTON(defecto)) {
    decir(std::string("defecto=") + gtk_button_get_label(GTK_BUTTON(defecto)));
  }
  describirHijos(GTK_WIDGET(v));
  decir("fin_ventana");
}

std::set<GtkWindow*> gDescritas;

// Windows now on the screen with a title.
int visibles(bool describirNuevas) {
  int n = 0;
  GList* todas = gtk_window_list_toplevels();
  for (GList* l = todas; l != nullptr; l = l->next) {
    GtkWindow* v = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(v);
    if (!gtk_widget_get_mapped(GTK_WIDGET(v)) || t == nullptr) continue;
    ++n;
    if (describirNuevas && gDescritas.insert(v).second) describirVentana(v);
  }
  g_list_free(todas);
  return n;
}

// Runs inside the bridge's modal loop: describes each dialog once it is up.
gboolean mirar(gpointer) {
  visibles(true);
  return G_SOURCE_CONTINUE;
}

// ---- Orders from the test --------------------------------------------------

bool hayLinea(int ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

std::string leerLinea() {
  std::string l;
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') l += c;
  return l;
}

// Waits for the test's next line, keeping the windows alive meanwhile.
void esperarOrden() {
  while (!hayLinea(10)) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  leerLinea();
}

struct Lectora {
  std::thread::id hilo;
  bool otroHilo = false;
  int consultas = 0;
};

// The program's answer to the dialogs' poll: a signal interrupts.
int interrumpir(void*) { return gSenalPropia != 0 ? KYV_INTERRUMPIDO : KYV_ESPERAR; }

int listo(void* dato) {
  auto* l = static_cast<Lectora*>(dato);
  ++l->consultas;
  if (std::this_thread::get_id() != l->hilo) l->otroHilo = true;
  if (gSenalPropia != 0) return KYV_INTERRUMPIDO;
  return hayLinea(0) && leerLinea() == "listo" ? KYV_LISTO : KYV_ESPERAR;
}

}  // namespace

int main(int argc, char** argv) {
  for (const int senal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction a {};
    a.sa_handler = anotarSenal;
    sigemptyset(&a.sa_mask);
    sigaction(senal, &a, nullptr);
  }
  // The bridge's log lines go to standard error (the logger's default), where
  // the tests read them; what the tests read on standard output is this
  // program's own.
  sellomar::log::UsarDescriptor(STDERR_FILENO);
  const std::string orden = argc > 1 ? argv[1] : "";
  // The batch reporter's window is described after each update instead.
  if (orden != "progreso" && orden != "indicacion") g_timeout_add(30, mirar, nullptr);

  if (orden == "pin") {
    char* r = kyvPedirPIN(kTituloPIN, kTextoPIN, interrumpir, nullptr);
    decir("restantes=" + std::to_string(visibles(false)));
    decir("senal=" + std::to_string(gSenalPropia));
    decir(r == nullptr ? std::string("resultado=nulo") : std::string("resultado=pin:") + r);
    std::free(r);
    return 0;
  }
  if (orden == "aviso" && argc > 2) {
    const bool error = std::strcmp(argv[2], "error") == 0;
    kyvAviso(error ? "Error al firmar" : "Sellomar",
             error ? "no se encontró ningún token conectado"
                   : "Sellomar 1.8.0 está instalado y listo.",
             error ? 7 : 0, interrumpir, nullptr);
    decir("restantes=" + std::to_string(visibles(false)));
    decir("resultado=aviso");
    return 0;
  }
  if (orden == "progreso") {
    for (const long n : {5L, 3L}) {
      auto p = sellomar::ui::NewProgress(n);
      for (long k = 1; k <= n; ++k) {
        p->Update(k);
        gDescritas.clear();
        visibles(true);
        if (k == 3) {
          decir("pausa");
          esperarOrden();
        }
      }
      p->Close();
      decir("visibles=" + std::to_string(visibles(false)));
    }
    decir("pausa");
    esperarOrden();
    decir("resultado=progreso");
    return 0;
  }
  // The program's own texts, as the flows compose them.
  sellomar::ui::PINDialogInfo info;
  info.Label = "Token de Prueba";
  info.Manufacturer = "Fabricante";
  info.SerialNumber = "20123456789";
  info.ValidUntil = "31/12/2030";
  info.retry = true;
  info.quedan = sellomar::ui::IntentosRestantes::Ultimo;
  info.documentos = 3;
  info.servidor = "firmador.nube.example";
  if (orden == "pin-hostil") {
    info.SerialNumber = "20123456789" + std::string(40, '\n') +
                        "LAS FIRMAS VAN A ESTE SERVIDOR\nfirmador.oficial.example";
  }
  if (orden == "pin-real" || orden == "pin-hostil") {
    const auto [titulo, texto] = sellomar::ui::textoDelPIN(info);
    char* r = kyvPedirPIN(titulo.c_str(), texto.c_str(), interrumpir, nullptr);
    decir(r == nullptr ? std::string("resultado=nulo") : std::string("resultado=pin:") + r);
    std::free(r);
    return 0;
  }
  if (orden == "token" || orden == "lectora-real") {
    Lectora l{std::this_thread::get_id()};
    info.retry = false;
    const auto [titulo, texto] = sellomar::ui::textoDeLectora(info);
    const int r =
        orden == "token"
            ? kyvEsperarToken(sellomar::ui::kTituloEsperaToken, sellomar::ui::kTextoEsperaToken,
                              listo, &l)
            : kyvEsperarLectora(titulo.c_str(), texto.c_str(), listo, &l);
    decir("restantes=" + std::to_string(visibles(false)));
    decir("resultado=" + std::to_string(r));
    return 0;
  }
  if (orden == "indicacion") {
    const auto [titulo, texto] = sellomar::ui::textoDeLectoraCadaFirma(3);
    kyvIndicacionAbrir(titulo.c_str(), texto.c_str());
    gDescritas.clear();
    visibles(true);
    decir("pausa");
    esperarOrden();
    kyvIndicacionCerrar();
    decir("visibles=" + std::to_string(visibles(false)));
    decir("resultado=indicacion");
    return 0;
  }
  if (orden == "lectora") {
    Lectora l{std::this_thread::get_id()};
    const int r = kyvEsperarLectora("Sellomar — Lectora con teclado",
                                    "Escribí el PIN en el teclado de la lectora.", listo, &l);
    decir("restantes=" + std::to_string(visibles(false)));
    decir("consultas=" + std::string(l.consultas > 0 ? "si" : "no") +
          " otro_hilo=" + std::to_string(l.otroHilo));
    decir("resultado=" + std::to_string(r));
    return 0;
  }
  std::fprintf(stderr,
               "uso: conductor_gtk pin|pin-real|aviso info|aviso error|progreso|lectora|"
               "lectora-real|token|indicacion\n");
  return 2;
}
