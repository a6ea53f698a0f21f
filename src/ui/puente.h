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

/* Waits up to `espera` seconds after launching for the link the desktop
   delivers; NULL when none arrived. */
char* kyvEsperarURI(double espera);

#ifdef __cplusplus
}
#endif

#endif
