// Drives the AppKit bridge from the command line, for the tests that run it
// under GNUstep on a virtual display. Its parameters come as "-clave valor"
// pairs, which GNUstep takes for settings rather than for files to open:
//   -modo pin -titulo T -texto X                 -> pin=[...] | pin=NULL
//   -modo aviso -titulo T -texto X -error E      -> aviso=fin
//   -modo progreso -titulo T -n N -senal ARCHIVO -> the panel, then progreso=cerrado visibles=K
//   -modo lectora -titulo T -texto X -lista S    -> lectora=R segundos=S (ready after S s; <0 never)
//   -modo token -titulo T -texto X -lista S      -> token=R segundos=S (as lectora)
//   -modo indicacion -titulo T -texto X -senal F -> the panel until F exists, then indicacion=cerrada visibles=K
//   -modo uri -espera S                          -> uri1=... segundos1=S, then uri2=... segundos2=S
// SIGINT, SIGTERM and SIGHUP are recorded by a handler of the driver's own, as
// the program's are; the panels' poll answers from it, and the signal received
// is printed ("senal=N") after the result.
// One line per fact on stdout, flushed at once. While a panel is up, a timer of
// this program (not of the bridge) reads its title, texts, buttons and level
// from the window objects and prints them.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "ui/puente.h"

namespace {

volatile sig_atomic_t gSenal = 0;
extern "C" void AnotarSenal(int senal) {
  if (gSenal == 0) gSenal = senal;
}

// The program's answer to the panels' poll: a signal interrupts.
int Interrumpir(void* dato) {
  (void)dato;
  return gSenal != 0 ? KYV_INTERRUMPIDO : KYV_ESPERAR;
}

double Ahora() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Linea(NSString* s) {
  printf("%s\n", [s UTF8String]);
  fflush(stdout);
}

// The key equivalent of a button, printable.
NSString* Tecla(NSString* t) {
  if ([t isEqualToString:@"\r"]) return @"Return";
  if ([t isEqualToString:@"\x1b"]) return @"Escape";
  return t;
}

// A panel of the bridge, as opposed to the menus and icons of the toolkit.
BOOL EsPanel(NSWindow* w) {
  return [w isKindOfClass:[NSPanel class]] &&
         [NSStringFromClass([w class]) rangeOfString:@"Menu"].location == NSNotFound;
}

void Describir(NSView* vista) {
  NSArray* hijas = [vista subviews];
  for (NSUInteger i = 0; i < [hijas count]; ++i) {
    NSView* v = [hijas objectAtIndex:i];
    if ([v isKindOfClass:[NSSecureTextField class]]) {
      Linea(@"campo=seguro");
    } else if ([v isKindOfClass:[NSTextField class]]) {
      NSTextField* t = (NSTextField*)v;
      // A frame lower than the text's lines would cut the last ones off.
      NSString* s = [t stringValue];
      const NSUInteger lineas = [[s componentsSeparatedByString:@"\n"] count];
      const CGFloat altoLinea = [[t font] defaultLineHeightForFont];
      Linea([NSString stringWithFormat:@"texto=[%@] cabe=%d", s,
                                       NSHeight([t frame]) >= lineas * altoLinea ? 1 : 0]);
    } else if ([v isKindOfClass:[NSButton class]]) {
      NSButton* b = (NSButton*)v;
      Linea([NSString stringWithFormat:@"boton=[%@] tecla=%@", [b title],
                                       Tecla([b keyEquivalent])]);
    } else if ([v isKindOfClass:[NSProgressIndicator class]]) {
      Linea([NSString stringWithFormat:@"barra=%.2f", [(NSProgressIndicator*)v doubleValue]]);
    }
    Describir(v);
  }
}

void DescribirVentana(NSWindow* w) {
  Linea([NSString stringWithFormat:@"ventana=[%@] nivel=%ld", [w title], (long)[w level]]);
  NSResponder* primero = [w firstResponder];
  // The field editor stands in for the field being edited.
  if ([primero isKindOfClass:[NSText class]] && [(NSText*)primero delegate] != nil) {
    primero = (NSResponder*)[(NSText*)primero delegate];
  }
  Linea([NSString stringWithFormat:@"foco=%@", NSStringFromClass([primero class])]);
  Describir([w contentView]);
  Linea(@"fin-ventana");
}

}  // namespace

// Reports each bridge panel once when it becomes visible.
@interface Observador : NSObject {
  NSMutableSet* vistas_;
}
- (void)mirar:(NSTimer*)reloj;
@end

@implementation Observador
- (id)init {
  self = [super init];
  if (self != nil) vistas_ = [[NSMutableSet alloc] init];
  return self;
}
- (void)dealloc {
  [vistas_ release];
  [super dealloc];
}
- (void)mirar:(NSTimer*)reloj {
  (void)reloj;
  NSMutableSet* ahora = [NSMutableSet set];
  NSArray* ventanas = [NSApp windows];
  for (NSUInteger i = 0; i < [ventanas count]; ++i) {
    NSWindow* w = [ventanas objectAtIndex:i];
    if (!EsPanel(w) || ![w isVisible]) continue;
    NSValue* clave = [NSValue valueWithNonretainedObject:w];
    [ahora addObject:clave];
    if (![vistas_ containsObject:clave]) DescribirVentana(w);
  }
  [vistas_ setSet:ahora];
}
@end

namespace {

int VisiblesDelPuente() {
  int n = 0;
  NSArray* ventanas = [NSApp windows];
  for (NSUInteger i = 0; i < [ventanas count]; ++i) {
    if (EsPanel([ventanas objectAtIndex:i]) && [[ventanas objectAtIndex:i] isVisible]) ++n;
  }
  return n;
}

double gListaEn = -1;  // seconds since gInicio after which the PIN pad is done
double gInicio = 0;

int Listo(void* dato) {
  (void)dato;
  if (gSenal != 0) return KYV_INTERRUMPIDO;
  return gListaEn >= 0 && Ahora() - gInicio >= gListaEn ? KYV_LISTO : KYV_ESPERAR;
}

NSString* Resultado(char* s) {
  NSString* r = s == NULL ? @"NULL" : [NSString stringWithFormat:@"[%s]", s];
  free(s);
  return r;
}

int Uso() {
  fprintf(stderr,
          "uso: conductor -modo pin|aviso|progreso|lectora|token|indicacion|uri -clave valor...\n");
  return 2;
}

// The value that follows "-clave" on the command line, or NULL.
const char* Parametro(int argc, char** argv, const char* clave) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (argv[i][0] == '-' && strcmp(argv[i] + 1, clave) == 0) return argv[i + 1];
  }
  return NULL;
}

}  // namespace

int main(int argc, char** argv) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  const char* modoC = Parametro(argc, argv, "modo");
  const char* titulo = Parametro(argc, argv, "titulo");
  const char* texto = Parametro(argc, argv, "texto");
  if (modoC == NULL) return Uso();
  NSString* modo = [NSString stringWithUTF8String:modoC];
  [NSApplication sharedApplication];
  // GNUstep's application object follows its key window, and so delivers
  // keys, only once launching has finished; AppKit's does from the start. The
  // launch-link wait finishes launching itself, with its delegate in place.
  if (![modo isEqualToString:@"uri"]) [NSApp finishLaunching];
  // Installed once the toolkit is up, so that nothing of its own replaces it.
  const int senales[] = {SIGINT, SIGTERM, SIGHUP};
  for (const int senal : senales) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = AnotarSenal;
    sigemptyset(&a.sa_mask);
    sigaction(senal, &a, NULL);
  }

  Observador* observador = [[[Observador alloc] init] autorelease];
  NSTimer* reloj = [NSTimer timerWithTimeInterval:0.1
                                           target:observador
                                         selector:@selector(mirar:)
                                         userInfo:nil
                                          repeats:YES];
  [[NSRunLoop currentRunLoop] addTimer:reloj forMode:NSDefaultRunLoopMode];
  [[NSRunLoop currentRunLoop] addTimer:reloj forMode:NSModalPanelRunLoopMode];

  if ([modo isEqualToString:@"pin"] && titulo != NULL && texto != NULL) {
    Linea([NSString stringWithFormat:@"pin=%@", Resultado(kyvPedirPIN(titulo, texto, Interrumpir, NULL))]);
  } else if ([modo isEqualToString:@"aviso"] && titulo != NULL && texto != NULL &&
             Parametro(argc, argv, "error") != NULL) {
    kyvAviso(titulo, texto, atoi(Parametro(argc, argv, "error")), Interrumpir, NULL);
    Linea(@"aviso=fin");
  } else if ([modo isEqualToString:@"progreso"] && titulo != NULL &&
             Parametro(argc, argv, "n") != NULL && Parametro(argc, argv, "senal") != NULL) {
    const int n = atoi(Parametro(argc, argv, "n"));
    const char* senal = Parametro(argc, argv, "senal");
    NSString* linea = [NSString stringWithFormat:@"Firmando 1 de %d…", n];
    kyvProgresoAbrir(titulo, [linea UTF8String]);
    linea = [NSString stringWithFormat:@"Firmando 3 de %d…", n];
    kyvProgresoActualizar([linea UTF8String], 3.0 / n);
    NSArray* ventanas = [NSApp windows];
    for (NSUInteger i = 0; i < [ventanas count]; ++i) {
      NSWindow* w = [ventanas objectAtIndex:i];
      if (EsPanel(w) && [w isVisible]) DescribirVentana(w);
    }
    // Up until the test has seen the panel on the display (at most 10 s),
    // working the way the batch does: updates between blocking steps.
    struct stat st;
    const double fin = Ahora() + 10;
    while (stat(senal, &st) != 0 && Ahora() < fin) {
      kyvProgresoActualizar([linea UTF8String], 3.0 / n);
      [NSThread sleepForTimeInterval:0.05];
    }
    kyvProgresoCerrar();
    Linea([NSString stringWithFormat:@"progreso=cerrado visibles=%d", VisiblesDelPuente()]);
    // The display is given time to see the panel go before the process ends.
    const double hasta = Ahora() + 1;
    while (Ahora() < hasta) {
      kyvProgresoCerrar();  // closing twice does nothing
      [NSThread sleepForTimeInterval:0.05];
    }
  } else if ([modo isEqualToString:@"lectora"] && titulo != NULL && texto != NULL &&
             Parametro(argc, argv, "lista") != NULL) {
    gListaEn = atof(Parametro(argc, argv, "lista"));
    gInicio = Ahora();
    const int r = kyvEsperarLectora(titulo, texto, Listo, NULL);
    Linea([NSString stringWithFormat:@"lectora=%d segundos=%.2f", r, Ahora() - gInicio]);
  } else if ([modo isEqualToString:@"token"] && titulo != NULL && texto != NULL &&
             Parametro(argc, argv, "lista") != NULL) {
    gListaEn = atof(Parametro(argc, argv, "lista"));
    gInicio = Ahora();
    const int r = kyvEsperarToken(titulo, texto, Listo, NULL);
    Linea([NSString stringWithFormat:@"token=%d segundos=%.2f", r, Ahora() - gInicio]);
  } else if ([modo isEqualToString:@"indicacion"] && titulo != NULL && texto != NULL &&
             Parametro(argc, argv, "senal") != NULL) {
    kyvIndicacionAbrir(titulo, texto);
    NSArray* ventanas = [NSApp windows];
    for (NSUInteger i = 0; i < [ventanas count]; ++i) {
      NSWindow* w = [ventanas objectAtIndex:i];
      if (EsPanel(w) && [w isVisible]) DescribirVentana(w);
    }
    // Up until the test has seen it (at most 10 s), the main thread busy.
    struct stat st;
    const double fin = Ahora() + 10;
    while (stat(Parametro(argc, argv, "senal"), &st) != 0 && Ahora() < fin) {
      [NSThread sleepForTimeInterval:0.05];
    }
    kyvIndicacionCerrar();
    Linea([NSString stringWithFormat:@"indicacion=cerrada visibles=%d", VisiblesDelPuente()]);
  } else if ([modo isEqualToString:@"uri"] && Parametro(argc, argv, "espera") != NULL) {
    const double espera = atof(Parametro(argc, argv, "espera"));
    double t = Ahora();
    NSString* r = Resultado(kyvEsperarURI(espera));
    Linea([NSString stringWithFormat:@"uri1=%@ segundos1=%.2f", r, Ahora() - t]);
    t = Ahora();
    r = Resultado(kyvEsperarURI(espera));
    Linea([NSString stringWithFormat:@"uri2=%@ segundos2=%.2f", r, Ahora() - t]);
  } else {
    return Uso();
  }
  Linea([NSString stringWithFormat:@"senal=%d", (int)gSenal]);
  [reloj invalidate];
  [pool drain];
  return 0;
}
