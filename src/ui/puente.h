/* The native bridge: the only functions through which the portable code
   reaches the desktop. Texts are NUL-terminated UTF-8, owned by the caller
   for the duration of the call; returned texts are newly allocated and
   released by the caller with free().

   Every call that waits for the user takes a poll, `sondeo(dato)`, which the
   bridge calls on its own (main) thread every few tens of milliseconds while
   its window is up, and once before showing anything. The poll answers
   KYV_ESPERAR (keep waiting), KYV_LISTO (what the wait was for has happened)
   or KYV_INTERRUMPIDO (the run is being stopped: close the window as its
   "Cancelar" would). A null `sondeo` never ends a wait. The bridge installs no
   signal handler of its own: what a signal means is the caller's to answer
   through the poll. */
#ifndef SELLOMAR_UI_PUENTE_H
#define SELLOMAR_UI_PUENTE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The poll's answers. */
#define KYV_ESPERAR 0
#define KYV_LISTO 1
#define KYV_INTERRUMPIDO 2
/* A C declaration: the contract is plain C, for every bridge's language. */
typedef int (*KyvSondeo)(void* dato); /* NOLINT(modernize-use-using) */

/* How a wait for something outside the dialog ended (kyvEsperarLectora,
   kyvEsperarToken): the poll said KYV_LISTO, the user cancelled, the poll
   said KYV_INTERRUMPIDO, or nothing could be shown at all (no display and no
   terminal; the poll was not asked). */
#define KYV_FIN_LISTO 1
#define KYV_FIN_CANCELADO 0
#define KYV_FIN_INTERRUMPIDO 2
#define KYV_FIN_SIN_DIALOGO 3

/* Modal PIN prompt. NULL when the user cancels or the poll answers anything
   but KYV_ESPERAR; otherwise what was typed (possibly empty). */
char* kyvPedirPIN(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);

/* Modal notice; esError 0 = information, other = error. Returns when the
   user dismisses it or the poll answers anything but KYV_ESPERAR. */
void kyvAviso(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo, void* dato);

/* Batch progress: a small window without a cancel button showing `texto`
   and a bar at `fraccion` (0 to 1). Opened once, updated any number of
   times, closed once; the texts are built by the portable code. */
void kyvProgresoAbrir(const char* titulo, const char* texto);
void kyvProgresoActualizar(const char* texto, double fraccion);
void kyvProgresoCerrar(void);

/* PIN-pad reader (or a token the drivers are still reading): shows `mensaje`
   with no PIN field and a "Cancelar" button while the work runs on another
   thread, until the poll answers KYV_LISTO
   (the work ended) or KYV_INTERRUMPIDO, or the user cancels. Returns a
   KYV_FIN_* value; without a display or a terminal it still waits for the
   poll (nobody can cancel). */
int kyvEsperarLectora(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);

/* No token is connected: shows `mensaje` with a "Cancelar" button until the
   poll answers KYV_LISTO (a token appeared) or KYV_INTERRUMPIDO, or the user
   cancels. Returns a KYV_FIN_* value; KYV_FIN_SIN_DIALOGO when nothing can be
   shown (nobody would know what the program waits for). */
int kyvEsperarToken(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato);

/* A standing instruction while the main thread is busy (a PIN-pad reader that
   asks for the PIN at each signature): a window without buttons showing
   `mensaje`, up from Abrir until Cerrar. Opening again replaces the text. */
void kyvIndicacionAbrir(const char* titulo, const char* mensaje);
void kyvIndicacionCerrar(void);

/* Waits up to `espera` seconds after launching for the link the desktop
   delivers; NULL when none arrived. */
char* kyvEsperarURI(double espera);

#ifdef __cplusplus
}
#endif

#endif
