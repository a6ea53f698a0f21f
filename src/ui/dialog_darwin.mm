// The native bridge on AppKit: the PIN prompt, the notices, the batch progress,
// the PIN-pad wait and the reception of the launch link. The prompts are small
// panels built from standard controls, run modally. Manual reference counting
// with NSAutoreleasePool, so that the same file also builds and runs against
// GNUstep. The decisions of the launch-link wait live in ui/arranque.h and the
// texts come from the portable code; this file only builds windows and forwards.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>

#include "ui/arranque.h"
#include "ui/puente.h"

#ifdef GNUSTEP
// Declarations this AppKit lacks. Every call is guarded with
// respondsToSelector:, so nothing here is called where it does not exist.
@interface NSApplication (KYVFaltantes)
- (BOOL)setActivationPolicy:(NSInteger)politica;
@end
@interface NSAppleEventDescriptor (KYVFaltantes)
- (NSAppleEventDescriptor*)paramDescriptorForKeyword:(uint32_t)clave;
- (NSString*)stringValue;
@end
@interface NSAppleEventManager (KYVFaltantes)
+ (NSAppleEventManager*)sharedAppleEventManager;
- (void)setEventHandler:(id)manejador
            andSelector:(SEL)selector
          forEventClass:(uint32_t)clase
             andEventID:(uint32_t)evento;
@end
#endif

namespace {

// Platform values, as the system defines them.
const NSInteger kPoliticaAccesorio = 1;   // NSApplicationActivationPolicyAccessory
const NSUInteger kEstiloInformativo = 1;  // NSAlertStyleInformational
const NSUInteger kEstiloCritico = 2;      // NSAlertStyleCritical
const NSInteger kNivelFlotante = 3;       // NSFloatingWindowLevel
const NSUInteger kEventoDeAplicacion = 15;  // NSEventTypeApplicationDefined

// How a modal panel ended.
const NSInteger kRespuestaFirmar = 1000;
const NSInteger kRespuestaCancelar = 1001;
const NSInteger kRespuestaLista = 1002;
const NSInteger kRespuestaInterrumpida = 1003;

// Geometry of the panels, in points.
const CGFloat kMargen = 20;
const CGFloat kSeparacion = 12;
const CGFloat kAnchoTexto = 380;
const CGFloat kAltoCampo = 24;
const CGFloat kAnchoBoton = 100;
const CGFloat kAltoBoton = 32;
const CGFloat kAltoBarra = 20;
const CGFloat kHolguraTexto = 6;  // the text cell's own insets

// How often a modal panel asks its poll, in seconds.
const NSTimeInterval kIntervaloSondeo = 0.04;

// A four-character code: its four ASCII bytes as one big-endian number.
constexpr uint32_t CuatroLetras(const char (&c)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(c[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(c[3]));
}
constexpr uint32_t kClaseInternet = CuatroLetras("GURL");  // kInternetEventClass
constexpr uint32_t kEventoGetURL = CuatroLetras("GURL");   // kAEGetURL
constexpr uint32_t kObjetoDirecto = CuatroLetras("----");  // keyDirectObject

// UTF-8 bytes as a platform string; null or invalid UTF-8 give "".
NSString* Texto(const char* s) {
  if (s == NULL) return @"";
  NSString* t = [NSString stringWithUTF8String:s];
  return t != nil ? t : @"";
}

// A malloc'd UTF-8 copy of a platform string, for the caller to free().
char* CopiaC(NSString* s) {
  const char* utf8 = [s UTF8String];
  char* copia = strdup(utf8 != NULL ? utf8 : "");
  if (copia == NULL) abort();
  return copia;
}

// The program's own answers to the signals that stop a run, taken when made
// and put back by Restaurar. The bridge installs no handler of its own, but
// GNUstep's application object installs some when it starts and when it
// finishes launching (AppKit's does not): they would take a SIGTERM away from
// the program, which then neither cancels nor ends.
class SenalesDelPrograma {
 public:
  SenalesDelPrograma() {
    for (size_t i = 0; i < kCantidad; ++i) sigaction(kSenales[i], NULL, &antes_[i]);
  }
  void Restaurar() const {
    for (size_t i = 0; i < kCantidad; ++i) sigaction(kSenales[i], &antes_[i], NULL);
  }

 private:
  static constexpr int kSenales[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  static constexpr size_t kCantidad = sizeof kSenales / sizeof kSenales[0];
  struct sigaction antes_[kCantidad];
};

// The application object, made an accessory application (no Dock icon, no
// menu bar).
NSApplication* AplicacionAccesoria() {
  const SenalesDelPrograma senales;
#ifdef GNUSTEP
  // GNUstep's nearest to an accessory application: no application icon
  // window. Read when the application object finishes launching.
  [[NSUserDefaults standardUserDefaults]
      registerDefaults:[NSDictionary dictionaryWithObject:@"YES" forKey:@"GSSuppressAppIcon"]];
#endif
  NSApplication* app = [NSApplication sharedApplication];
  if ([app respondsToSelector:@selector(setActivationPolicy:)]) {
    [app setActivationPolicy:(NSApplicationActivationPolicy)kPoliticaAccesorio];
  }
  senales.Restaurar();
  return app;
}

}  // namespace

// The application's delegate in a run that shows its panels without the
// launch-link wait. Finishing launching opens the program's arguments that
// are not options as documents (GNUstep does, with an alert when nothing can
// open them; AppKit does so for arguments given on the command line): the
// link is no document, and the run has it already.
@interface KYVSinDocumentos : NSObject
- (BOOL)application:(NSApplication*)aplicacion openFile:(NSString*)archivo;
@end

@implementation KYVSinDocumentos
- (BOOL)application:(NSApplication*)aplicacion openFile:(NSString*)archivo {
  (void)aplicacion;
  (void)archivo;
  return YES;
}
@end

namespace {

// Whether launching has finished: by the launch-link wait's event loop, or
// by the first panel.
bool gLanzamientoTerminado = false;

// The application object, ready to show a panel. A run started with the link
// as its argument shows its panels without the launch-link wait, so nothing
// has finished launching yet: it is done here, once, as a program that does
// not call -run must. GNUstep's application object gives keys to its key
// window only after that; AppKit's registers and activates the application.
NSApplication* AplicacionLista() {
  NSApplication* app = AplicacionAccesoria();
  if (!gLanzamientoTerminado) {
    gLanzamientoTerminado = true;
    // Held until the process ends: the application keeps a weak reference.
    if ([app delegate] == nil) [app setDelegate:[[KYVSinDocumentos alloc] init]];
    const SenalesDelPrograma senales;
    [app finishLaunching];
    senales.Restaurar();
  }
  return app;
}

}  // namespace

// The target of a timer that only ends a run loop's wait.
@interface KYVEmpujon : NSObject
+ (void)nada:(NSTimer*)reloj;
@end

@implementation KYVEmpujon
+ (void)nada:(NSTimer*)reloj {
  (void)reloj;
}
@end

namespace {

// Puts an application-defined event at the front of the queue: a loop asked
// to stop from outside its own event handling notices it at once. Asked from
// a timer (the launch-link wait's end, a panel's poll), that is not enough on
// GNUstep: its run loop fires the due timers and then waits for input until
// the next timer, without looking at the event queue again; a timer due at
// once ends that wait. AppKit's loop wakes for the posted event alone.
void Despertar() {
  NSTimer* empujon = [NSTimer timerWithTimeInterval:0
                                             target:[KYVEmpujon class]
                                           selector:@selector(nada:)
                                           userInfo:nil
                                            repeats:NO];
  [[NSRunLoop currentRunLoop] addTimer:empujon forMode:NSDefaultRunLoopMode];
  [[NSRunLoop currentRunLoop] addTimer:empujon forMode:NSModalPanelRunLoopMode];
  NSEvent* despertar = [NSEvent otherEventWithType:(NSEventType)kEventoDeAplicacion
                                          location:NSMakePoint(0, 0)
                                     modifierFlags:0
                                         timestamp:0
                                      windowNumber:0
                                           context:nil
                                           subtype:0
                                             data1:0
                                             data2:0];
  [NSApp postEvent:despertar atStart:YES];
}

// Handles the events already waiting, without blocking: a panel shown while
// the main thread works draws itself and goes away when asked.
void AtenderEventos(NSApplication* app) {
  for (;;) {
    NSEvent* evento = [app nextEventMatchingMask:NSUIntegerMax
                                       untilDate:[NSDate distantPast]
                                          inMode:NSDefaultRunLoopMode
                                         dequeue:YES];
    if (evento == nil) return;
    [app sendEvent:evento];
  }
}

// A panel of the given content size that floats above other applications and
// stays when the agent is not the active application. Released with the pool.
NSPanel* NuevoPanel(const char* titulo, CGFloat ancho, CGFloat alto, BOOL cerrable) {
  NSUInteger estilo = NSWindowStyleMaskTitled | (cerrable ? NSWindowStyleMaskClosable : 0);
  NSPanel* panel = [[[NSPanel alloc] initWithContentRect:NSMakeRect(0, 0, ancho, alto)
                                               styleMask:estilo
                                                 backing:NSBackingStoreBuffered
                                                   defer:NO] autorelease];
  [panel setTitle:Texto(titulo)];
  [panel setReleasedWhenClosed:NO];
  [panel setHidesOnDeactivate:NO];
  [panel setLevel:kNivelFlotante];
  return panel;
}

// A wrapping text that cannot be edited, `ancho` wide; its height fits the text.
NSTextField* NuevaEtiqueta(const char* texto, CGFloat ancho) {
  NSTextField* etiqueta = [[[NSTextField alloc] initWithFrame:NSMakeRect(0, 0, ancho, 20)]
      autorelease];
  [etiqueta setEditable:NO];
  [etiqueta setSelectable:NO];
  [etiqueta setBezeled:NO];
  [etiqueta setBordered:NO];
  [etiqueta setDrawsBackground:NO];
  [[etiqueta cell] setWraps:YES];
  [etiqueta setStringValue:Texto(texto)];
  // Laid out by the text system, line breaks included; the cell's own measure
  // stays the floor (it alone counts the cell's insets on some AppKits).
  NSTextStorage* almacen = [[[NSTextStorage alloc]
      initWithString:[etiqueta stringValue]
          attributes:[NSDictionary dictionaryWithObject:[etiqueta font]
                                                 forKey:NSFontAttributeName]] autorelease];
  NSTextContainer* caja =
      [[[NSTextContainer alloc] initWithContainerSize:NSMakeSize(ancho, 100000)] autorelease];
  NSLayoutManager* disposicion = [[[NSLayoutManager alloc] init] autorelease];
  [disposicion addTextContainer:caja];
  [almacen addLayoutManager:disposicion];
  [disposicion glyphRangeForTextContainer:caja];
  const CGFloat alto = NSHeight([disposicion usedRectForTextContainer:caja]) + kHolguraTexto;
  const NSSize medida = [[etiqueta cell] cellSizeForBounds:NSMakeRect(0, 0, ancho, 100000)];
  [etiqueta setFrameSize:NSMakeSize(ancho, alto > medida.height ? alto : medida.height)];
  return etiqueta;
}

// Sets an accessibility property where this AppKit has the call.
void Poner(id objeto, SEL selector, id valor) {
  if ([objeto respondsToSelector:selector]) [objeto performSelector:selector withObject:valor];
}

// What a screen reader says of a window: its title as its name, then its text.
void Accesible(NSWindow* ventana, const char* titulo, const char* texto) {
  Poner(ventana, @selector(setAccessibilityLabel:), Texto(titulo));
  Poner(ventana, @selector(setAccessibilityHelp:), Texto(texto));
}

NSButton* NuevoBoton(NSString* titulo, NSString* tecla, NSRect marco, id destino, SEL accion) {
  NSButton* boton = [[[NSButton alloc] initWithFrame:marco] autorelease];
  [boton setTitle:titulo];
  [boton setButtonType:NSMomentaryPushInButton];
  [boton setBezelStyle:NSRoundedBezelStyle];
  [boton setKeyEquivalent:tecla];
  [boton setTarget:destino];
  [boton setAction:accion];
  return boton;
}

}  // namespace

namespace {
// The caller's poll (puente.h), asked while a panel is up.
struct Espera {
  KyvSondeo sondeo;
  void* dato;
};

// The poll's answer as a panel's response; 0 while it says to wait.
NSInteger RespuestaDelSondeo(const Espera& e) {
  const int r = e.sondeo != NULL ? e.sondeo(e.dato) : KYV_ESPERAR;
  if (r == KYV_ESPERAR) return 0;
  return r == KYV_LISTO ? kRespuestaLista : kRespuestaInterrumpida;
}
}  // namespace

// Ends a modal panel: the target of its buttons, its delegate (closing the
// window cancels) and the owner of the timer that asks the poll.
@interface KYVModal : NSObject <NSWindowDelegate> {
  NSWindow* panel_;  // not retained: the panel lives in the caller's pool
  void* espera_;     // an Espera of the caller's, or NULL
}
- (id)initConPanel:(NSWindow*)panel;
- (void)esperar:(void*)espera;
- (void)terminar:(NSInteger)codigo;
- (void)firmar:(id)emisor;
- (void)cancelar:(id)emisor;
- (void)revisar:(NSTimer*)reloj;
- (void)windowWillClose:(NSNotification*)aviso;
@end

@implementation KYVModal

- (id)initConPanel:(NSWindow*)panel {
  self = [super init];
  if (self != nil) panel_ = panel;
  return self;
}

- (void)esperar:(void*)espera {
  espera_ = espera;
}

// Only the modal session of this panel is ended, and only once. Without a
// panel (an alert, whose window some AppKits make only when it runs) the
// session open is the alert's.
- (void)terminar:(NSInteger)codigo {
  NSWindow* modal = [NSApp modalWindow];
  if (modal == nil || (panel_ != nil && modal != panel_)) return;
  [NSApp stopModalWithCode:codigo];
}

- (void)firmar:(id)emisor {
  (void)emisor;
  [self terminar:kRespuestaFirmar];
}

- (void)cancelar:(id)emisor {
  (void)emisor;
  [self terminar:kRespuestaCancelar];
}

- (void)revisar:(NSTimer*)reloj {
  (void)reloj;
  const Espera* espera = static_cast<const Espera*>(espera_);
  if (espera == NULL) return;
  const NSInteger respuesta = RespuestaDelSondeo(*espera);
  if (respuesta == 0) return;
  [self terminar:respuesta];
  // A timer is not an event: the modal loop notices the stop at the next one.
  Despertar();
}

- (void)windowWillClose:(NSNotification*)aviso {
  (void)aviso;
  [self terminar:kRespuestaCancelar];
}

@end

namespace {

// A timer that asks the poll from inside the modal loop (in the loop's own
// mode); it keeps the control alive until invalidated.
NSTimer* Vigilar(KYVModal* control, Espera* espera) {
  [control esperar:espera];
  NSTimer* reloj = [NSTimer timerWithTimeInterval:kIntervaloSondeo
                                           target:control
                                         selector:@selector(revisar:)
                                         userInfo:nil
                                          repeats:YES];
  [[NSRunLoop currentRunLoop] addTimer:reloj forMode:NSModalPanelRunLoopMode];
  [[NSRunLoop currentRunLoop] addTimer:reloj forMode:NSDefaultRunLoopMode];
  return reloj;
}

// Shows the panel in front of every application and runs it modally until one
// of its ways out (a button, closing it, the poll); then hides it. The
// response tells which way. A poll that has already ended the wait shows
// nothing.
NSInteger CorrerModal(NSApplication* app, NSPanel* panel, KYVModal* control, Espera* espera) {
  const NSInteger antes = RespuestaDelSondeo(*espera);
  if (antes != 0) return antes;
  [panel setDelegate:control];
  [panel center];
  [app activateIgnoringOtherApps:YES];
  NSTimer* reloj = Vigilar(control, espera);
  NSInteger respuesta = [app runModalForWindow:panel];
  [reloj invalidate];
  // Ends any editing, so that a field's text is in the field.
  [panel makeFirstResponder:nil];
  [panel setDelegate:nil];
  [panel orderOut:nil];
  return respuesta;
}

// Adds the "Cancelar" button (Escape) at the right edge of a panel content
// `ancho` wide, and, when `firmar` is set, "Firmar" (Return) to its right.
void AgregarBotones(NSView* contenido, CGFloat ancho, KYVModal* control, BOOL firmar) {
  CGFloat x = ancho - kMargen - kAnchoBoton;
  if (firmar) {
    NSButton* boton = NuevoBoton(@"Firmar", @"\r", NSMakeRect(x, kMargen, kAnchoBoton, kAltoBoton),
                                 control, @selector(firmar:));
    [contenido addSubview:boton];
    [[contenido window] setDefaultButtonCell:[boton cell]];
    x -= kAnchoBoton + kSeparacion;
  }
  NSButton* cancelar = NuevoBoton(@"Cancelar", @"\x1b",
                                  NSMakeRect(x, kMargen, kAnchoBoton, kAltoBoton), control,
                                  @selector(cancelar:));
  [contenido addSubview:cancelar];
}

}  // namespace

extern "C" void kyvAviso(const char* titulo, const char* mensaje, int esError, KyvSondeo sondeo,
                         void* dato) {
  Espera espera = {sondeo, dato};
  if (RespuestaDelSondeo(espera) != 0) return;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSApplication* app = AplicacionLista();
  NSAlert* alerta = [[[NSAlert alloc] init] autorelease];
  [alerta setMessageText:Texto(titulo)];
  [alerta setInformativeText:Texto(mensaje)];
  [alerta setAlertStyle:(NSAlertStyle)(esError != 0 ? kEstiloCritico : kEstiloInformativo)];
  [alerta addButtonWithTitle:@"Aceptar"];
  NSWindow* ventana = [alerta window];
  [ventana setLevel:kNivelFlotante];
  // An alert is announced as one by the system; it gets the same name and text.
  Accesible(ventana, titulo, mensaje);
  KYVModal* control = [[[KYVModal alloc] initConPanel:nil] autorelease];
  NSTimer* reloj = Vigilar(control, &espera);
  [app activateIgnoringOtherApps:YES];
  [alerta runModal];
  [reloj invalidate];
  [pool drain];
}

extern "C" char* kyvPedirPIN(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                             void* dato) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSApplication* app = AplicacionLista();

  // From the bottom up: the buttons, the PIN field, the text.
  NSTextField* etiqueta = NuevaEtiqueta(mensaje, kAnchoTexto);
  const CGFloat ancho = kAnchoTexto + 2 * kMargen;
  const CGFloat yCampo = kMargen + kAltoBoton + kSeparacion;
  const CGFloat yTexto = yCampo + kAltoCampo + kSeparacion;
  NSPanel* panel = NuevoPanel(titulo, ancho, yTexto + NSHeight([etiqueta frame]) + kMargen, YES);
  KYVModal* control = [[[KYVModal alloc] initConPanel:panel] autorelease];
  NSView* contenido = [panel contentView];
  [etiqueta setFrameOrigin:NSMakePoint(kMargen, yTexto)];
  [contenido addSubview:etiqueta];

  NSSecureTextField* campo = [[[NSSecureTextField alloc]
      initWithFrame:NSMakeRect(kMargen, yCampo, kAnchoTexto, kAltoCampo)] autorelease];
  if ([campo respondsToSelector:@selector(setPlaceholderString:)]) {
    [campo performSelector:@selector(setPlaceholderString:) withObject:@"PIN del token"];
  }
  [contenido addSubview:campo];
  AgregarBotones(contenido, ancho, control, YES);
  [panel setInitialFirstResponder:campo];
  Accesible(panel, titulo, mensaje);
  Poner(campo, @selector(setAccessibilityLabel:), @"PIN del token");

  Espera espera = {sondeo, dato};
  const NSInteger respuesta = CorrerModal(app, panel, control, &espera);
  char* pin = NULL;
  if (respuesta == kRespuestaFirmar) pin = CopiaC([campo stringValue]);
  // The typed text does not stay in the field, nor in the window's editor.
  [campo setStringValue:@""];
  NSText* editor = [panel fieldEditor:NO forObject:campo];
  if (editor != nil) [editor setString:@""];
  [pool drain];
  return pin;
}

namespace {

// A panel that stays up while the main thread works (no modal loop): the
// batch progress, the PIN-pad reader's standing instruction. The text and the
// bar are held by its content view.
struct VentanaFija {
  NSPanel* panel = nil;  // retained from its opening to its closing
  NSTextField* texto = nil;
  NSProgressIndicator* barra = nil;  // the progress panel's only
};

void CerrarFija(VentanaFija& v) {
  if (v.panel == nil) return;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [v.panel orderOut:nil];
  [v.panel release];
  v = VentanaFija{};
  AtenderEventos(NSApp);
  [pool drain];
}

// No button: a batch is not stopped halfway, and a reader's instruction stays
// until the signatures end.
void AbrirFija(VentanaFija& v, const char* titulo, const char* texto, BOOL barra) {
  CerrarFija(v);
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSApplication* app = AplicacionLista();

  // From the bottom up: the bar, the text.
  NSTextField* etiqueta = NuevaEtiqueta(texto, kAnchoTexto);
  const CGFloat ancho = kAnchoTexto + 2 * kMargen;
  const CGFloat yTexto = kMargen + (barra ? kAltoBarra + kSeparacion : 0);
  v.panel = [NuevoPanel(titulo, ancho, yTexto + NSHeight([etiqueta frame]) + kMargen, NO) retain];
  NSView* contenido = [v.panel contentView];
  [etiqueta setFrameOrigin:NSMakePoint(kMargen, yTexto)];
  [contenido addSubview:etiqueta];
  v.texto = etiqueta;
  Accesible(v.panel, titulo, texto);

  if (barra) {
    NSProgressIndicator* b = [[[NSProgressIndicator alloc]
        initWithFrame:NSMakeRect(kMargen, kMargen, kAnchoTexto, kAltoBarra)] autorelease];
    [b setIndeterminate:NO];
    [b setMinValue:0];
    [b setMaxValue:1];
    [b setDoubleValue:0];
    Poner(b, @selector(setAccessibilityLabel:), @"Avance de la tanda");
    [contenido addSubview:b];
    v.barra = b;
  }

  [v.panel center];
  [app activateIgnoringOtherApps:YES];
  [v.panel orderFrontRegardless];
  [v.panel display];
  AtenderEventos(app);
  [pool drain];
}

}  // namespace

@class KYVArranque;

namespace {
// The bridge's whole state: the panels that outlive a call, and the delegate
// of the launch-link wait, held from its making until the process ends (the
// application keeps only a weak reference).
struct Estado {
  VentanaFija progreso;
  VentanaFija indicacion;
  KYVArranque* arranque = nil;
  // The program's handlers when the launch-link wait started.
  SenalesDelPrograma senalesDelArranque;
};
Estado gEstado;
}  // namespace

extern "C" void kyvProgresoCerrar(void) { CerrarFija(gEstado.progreso); }

extern "C" void kyvProgresoAbrir(const char* titulo, const char* texto) {
  AbrirFija(gEstado.progreso, titulo, texto, YES);
}

extern "C" void kyvProgresoActualizar(const char* texto, double fraccion) {
  VentanaFija& v = gEstado.progreso;
  if (v.panel == nil) return;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [v.texto setStringValue:Texto(texto)];
  Poner(v.panel, @selector(setAccessibilityHelp:), Texto(texto));
  [v.barra setDoubleValue:fraccion];
  // The main thread is busy signing: the panel is redrawn here, not later.
  [v.panel display];
  AtenderEventos(NSApp);
  [pool drain];
}

extern "C" void kyvIndicacionAbrir(const char* titulo, const char* mensaje) {
  AbrirFija(gEstado.indicacion, titulo, mensaje, NO);
}

extern "C" void kyvIndicacionCerrar(void) { CerrarFija(gEstado.indicacion); }

namespace {

// A wait for something outside the panel: `mensaje` and "Cancelar" until the
// poll answers or the user cancels.
int EsperarConPanel(const char* titulo, const char* mensaje, KyvSondeo sondeo, void* dato) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSApplication* app = AplicacionLista();

  NSTextField* etiqueta = NuevaEtiqueta(mensaje, kAnchoTexto);
  const CGFloat ancho = kAnchoTexto + 2 * kMargen;
  const CGFloat yTexto = kMargen + kAltoBoton + kSeparacion;
  NSPanel* panel = NuevoPanel(titulo, ancho, yTexto + NSHeight([etiqueta frame]) + kMargen, YES);
  KYVModal* control = [[[KYVModal alloc] initConPanel:panel] autorelease];
  NSView* contenido = [panel contentView];
  [etiqueta setFrameOrigin:NSMakePoint(kMargen, yTexto)];
  [contenido addSubview:etiqueta];
  AgregarBotones(contenido, ancho, control, NO);
  Accesible(panel, titulo, mensaje);

  Espera espera = {sondeo, dato};
  const NSInteger respuesta = CorrerModal(app, panel, control, &espera);
  [pool drain];
  if (respuesta == kRespuestaLista) return KYV_FIN_LISTO;
  if (respuesta == kRespuestaInterrumpida) return KYV_FIN_INTERRUMPIDO;
  return KYV_FIN_CANCELADO;
}

}  // namespace

extern "C" int kyvEsperarLectora(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                                 void* dato) {
  return EsperarConPanel(titulo, mensaje, sondeo, dato);
}

extern "C" int kyvEsperarToken(const char* titulo, const char* mensaje, KyvSondeo sondeo,
                               void* dato) {
  return EsperarConPanel(titulo, mensaje, sondeo, dato);
}

// The application delegate that catches the launch link.
@interface KYVArranque : NSObject <NSApplicationDelegate> {
  sellomar::ui::Arranque* maquina_;
}
@property (copy, atomic) NSString* uri;
@property (assign) double espera;
@property (readonly, assign) BOOL lanzada;
@property (assign) BOOL corriendo;
- (void)applicationWillFinishLaunching:(NSNotification*)aviso;
- (void)alAbrirURL:(NSAppleEventDescriptor*)evento respuesta:(NSAppleEventDescriptor*)respuesta;
- (void)application:(NSApplication*)aplicacion openURLs:(NSArray*)urls;
- (BOOL)application:(NSApplication*)aplicacion openURL:(NSURL*)url;
- (void)applicationDidFinishLaunching:(NSNotification*)aviso;
- (void)recibir:(NSString*)texto;
- (void)cortar;
@end

@implementation KYVArranque

- (id)init {
  self = [super init];
  if (self != nil) {
    KYVArranque* delegado = self;  // not retained: the wait lives inside the delegate
    sellomar::ui::Arranque::Acciones acciones;
    acciones.programarCorte = [delegado](double segundos) {
      [delegado performSelector:@selector(cortar) withObject:nil afterDelay:segundos];
    };
    acciones.cancelarCorte = [delegado]() {
      [NSObject cancelPreviousPerformRequestsWithTarget:delegado
                                               selector:@selector(cortar)
                                                 object:nil];
    };
    acciones.detenerBucle = []() {
      [NSApp stop:nil];
      Despertar();
    };
    maquina_ = new sellomar::ui::Arranque(0, acciones);
  }
  return self;
}

- (void)dealloc {
  delete maquina_;
  [super dealloc];
}

- (NSString*)uri {
  const std::optional<std::string>& u = maquina_->uri();
  if (!u) return nil;
  return [[[NSString alloc] initWithBytes:u->data()
                                   length:u->size()
                                 encoding:NSUTF8StringEncoding] autorelease];
}

- (void)setUri:(NSString*)uri {
  if (uri == nil) {
    maquina_->ponerUri(std::nullopt);
  } else {
    const char* utf8 = [uri UTF8String];
    maquina_->ponerUri(std::string(utf8 != NULL ? utf8 : ""));
  }
}

- (double)espera { return maquina_->espera(); }
- (void)setEspera:(double)espera { maquina_->ponerEspera(espera); }
- (BOOL)lanzada { return maquina_->lanzada() ? YES : NO; }
- (BOOL)corriendo { return maquina_->corriendo() ? YES : NO; }
- (void)setCorriendo:(BOOL)corriendo { maquina_->ponerCorriendo(corriendo ? true : false); }

// Installed before launching finishes so that the event that started the
// application is caught; it stays for the rest of the process.
- (void)applicationWillFinishLaunching:(NSNotification*)aviso {
  (void)aviso;
  if (![NSAppleEventManager respondsToSelector:@selector(sharedAppleEventManager)]) return;
  [[NSAppleEventManager sharedAppleEventManager] setEventHandler:self
                                                     andSelector:@selector(alAbrirURL:respuesta:)
                                                   forEventClass:kClaseInternet
                                                      andEventID:kEventoGetURL];
}

- (void)alAbrirURL:(NSAppleEventDescriptor*)evento respuesta:(NSAppleEventDescriptor*)respuesta {
  (void)respuesta;
  [self recibir:[[evento paramDescriptorForKeyword:kObjetoDirecto] stringValue]];
}

- (void)application:(NSApplication*)aplicacion openURLs:(NSArray*)urls {
  (void)aplicacion;
  if ([urls count] == 0) return;
  [self recibir:[(NSURL*)[urls objectAtIndex:0] absoluteString]];
}

// GNUstep has no Apple events: its workspace hands a link to the running
// application as this message, through the listener that launching
// registers under the program's name. AppKit never sends it.
- (BOOL)application:(NSApplication*)aplicacion openURL:(NSURL*)url {
  (void)aplicacion;
  if (url == nil) return NO;
  [self recibir:[url absoluteString]];
  return YES;
}

- (void)applicationDidFinishLaunching:(NSNotification*)aviso {
  (void)aviso;
  gEstado.senalesDelArranque.Restaurar();
  maquina_->lanzamientoTerminado();
}

- (void)recibir:(NSString*)texto {
  if (texto == nil) {
    maquina_->recibir(std::nullopt);
    return;
  }
  const char* utf8 = [texto UTF8String];
  maquina_->recibir(std::string(utf8 != NULL ? utf8 : ""));
}

- (void)cortar {
  maquina_->cortar();
}

@end

extern "C" char* kyvEsperarURI(double espera) {
  // The launch events come once per process: a second wait would never end.
  if (gEstado.arranque != nil) return NULL;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSApplication* app = AplicacionAccesoria();
  gEstado.arranque = [[KYVArranque alloc] init];
  [gEstado.arranque setEspera:espera];
  [gEstado.arranque setCorriendo:YES];
  [app setDelegate:gEstado.arranque];
  // -run finishes launching, with the delegate in place to hear it.
  gLanzamientoTerminado = true;
  gEstado.senalesDelArranque = SenalesDelPrograma();
  [app run];
  gEstado.senalesDelArranque.Restaurar();

  char* link = NULL;
  NSString* uri = [gEstado.arranque uri];
  if (uri != nil) link = CopiaC(uri);
  [pool drain];
  return link;
}
