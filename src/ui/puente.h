/* The native bridge: the only functions through which the portable code
   reaches the desktop. Texts are NUL-terminated UTF-8; returned texts are
   newly allocated and released by the caller with free(). */
#ifndef SELLOMAR_UI_PUENTE_H
#define SELLOMAR_UI_PUENTE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Modal PIN prompt. NULL when the user cancels; otherwise what was typed
   (possibly empty). */
char* kyvPedirPIN(const char* titulo, const char* mensaje);

/* Modal notice; esError 0 = information, other = error. */
void kyvAviso(const char* titulo, const char* mensaje, int esError);

/* Batch progress: a small window without a cancel button showing `texto`
   and a bar at `fraccion` (0 to 1). Opened once, updated any number of
   times, closed once; the texts are built by the portable code. */
void kyvProgresoAbrir(const char* titulo, const char* texto);
void kyvProgresoActualizar(const char* texto, double fraccion);
void kyvProgresoCerrar(void);

/* PIN-pad reader: shows `mensaje` with no PIN field and a "Cancelar" button
   while the login runs on another thread. The bridge calls `listo(dato)`
   every few tens of milliseconds from its own (main) thread and closes the
   window as soon as it returns nonzero. Returns 1 when the wait ended that
   way, 0 when the user cancelled. */
int kyvEsperarLectora(const char* titulo, const char* mensaje, int (*listo)(void*), void* dato);

/* Waits up to `espera` seconds after launching for the link the desktop
   delivers; NULL when none arrived. */
char* kyvEsperarURI(double espera);

#ifdef __cplusplus
}
#endif

#endif
