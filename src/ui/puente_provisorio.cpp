// Minimal bridge used until the terminal stand-in exists.
#include <cstdio>

#include "ui/puente.h"

extern "C" {
char* kyvPedirPIN(const char*, const char*) { return nullptr; }
void kyvAviso(const char* titulo, const char* mensaje, int) {
  std::fprintf(stderr, "%s\n%s\n", titulo ? titulo : "", mensaje ? mensaje : "");
}
char* kyvEsperarURI(double) { return nullptr; }
}
