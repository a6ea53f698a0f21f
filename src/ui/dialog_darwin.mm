// The native bridge on AppKit: the PIN prompt, the notices and the reception
// of the launch link. Manual reference counting with NSAutoreleasePool, so that
// the same file also builds against GNUstep. The decisions of the launch-link
// wait live in ui/arranque.h; the delegate only forwards.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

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
@interface NSAlert (KYVFaltantes)
- (void)setAccessoryView:(NSView*)vista;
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
const NSInteger kPrimerBoton = 1000;      // NSAlertFirstButtonReturn
const NSUInteger kEventoDeAplicacion = 15;  // NSEventTypeApplicationDefined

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

// The application object, made an accessory application (no Dock icon, no
// menu bar).
NSApplication* AplicacionAccesoria() {
  NSApplication* app = [NSApplication sharedApplication];
  if ([app respondsToSelector:@selector(setActivationPolicy:)]) {
    [app setActivationPolicy:(NSApplicationActivationPolicy)kPoliticaAccesorio];
  }
  return app;
}

// An alert with its headline and body, released with the pool.
NSAlert* NuevaAlerta(const char* titulo, const char* mensaje) {
  NSAlert* alerta = [[[NSAlert alloc] init] autorelease];
  [alerta setMessageText:Texto(titulo)];
  [alerta setInformativeText:Texto(mensaje)];
  return alerta;
}

}  // namespace

extern "C" void kyvAviso(const char* titulo, const char* mensaje, int esError) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSApplication* app = AplicacionAccesoria();
  NSAlert* alerta = NuevaAlerta(titulo, mensaje);
  [alerta setAlertStyle:(NSAlertStyle)(esError != 0 ? kEstiloCritico : kEstiloInformativo)];
  [alerta addButtonWithTitle:@"Aceptar"];
  [[alerta window] setLevel:kNivelFlotante];
  [app activateIgnoringOtherApps:YES];
  [alerta runModal];
  [pool drain];
}

extern "C" char* kyvPedirPIN(const char* titulo, const char* mensaje) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSApplication* app = AplicacionAccesoria();
  NSAlert* alerta = NuevaAlerta(titulo, mensaje);
  [alerta addButtonWithTitle:@"Firmar"];
  NSButton* cancelar = [alerta addButtonWithTitle:@"Cancelar"];
  [cancelar setKeyEquivalent:@"\x1b"];

  NSSecureTextField* campo =
      [[[NSSecureTextField alloc] initWithFrame:NSMakeRect(0, 0, 260, 24)] autorelease];
  if ([campo respondsToSelector:@selector(setPlaceholderString:)]) {
    [campo performSelector:@selector(setPlaceholderString:) withObject:@"PIN del token"];
  }
  if ([alerta respondsToSelector:@selector(setAccessoryView:)]) {
    [alerta setAccessoryView:campo];
  }
  [[alerta window] setInitialFirstResponder:campo];
  [[alerta window] setLevel:kNivelFlotante];
  [app activateIgnoringOtherApps:YES];

  char* pin = NULL;
  if ((NSInteger)[alerta runModal] == kPrimerBoton) {
    const char* utf8 = [[campo stringValue] UTF8String];
    pin = strdup(utf8 != NULL ? utf8 : "");
    if (pin == NULL) abort();
  }
  // The typed text does not stay in the field longer than needed.
  [campo setStringValue:@""];
  [pool drain];
  return pin;
}

// The application delegate that catches the launch link.
@interface KYVArranque : NSObject <NSApplicationDelegate> {
  sellomar::ui::Arranque* maquina_;
}
@property (copy, atomic) NSString* uri;
@property (assign) double espera;
@property (assign) BOOL lanzada;
@property (assign) BOOL corriendo;
- (void)applicationWillFinishLaunching:(NSNotification*)aviso;
- (void)alAbrirURL:(NSAppleEventDescriptor*)evento respuesta:(NSAppleEventDescriptor*)respuesta;
- (void)application:(NSApplication*)aplicacion openURLs:(NSArray*)urls;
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
      // An application-defined event at the front of the queue wakes the loop
      // so that it notices the stop request.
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
- (void)setLanzada:(BOOL)lanzada { maquina_->ponerLanzada(lanzada ? true : false); }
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

- (void)applicationDidFinishLaunching:(NSNotification*)aviso {
  (void)aviso;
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

namespace {
// The one delegate of the process, held from its making until the process ends
// (the application keeps only a weak reference).
KYVArranque* gArranque = nil;
}  // namespace

extern "C" char* kyvEsperarURI(double espera) {
  // The launch events come once per process: a second wait would never end.
  if (gArranque != nil) return NULL;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSApplication* app = AplicacionAccesoria();
  gArranque = [[KYVArranque alloc] init];
  [gArranque setEspera:espera];
  [gArranque setCorriendo:YES];
  [app setDelegate:gArranque];
  [app run];

  char* link = NULL;
  NSString* uri = [gArranque uri];
  if (uri != nil) {
    const char* utf8 = [uri UTF8String];
    link = strdup(utf8 != NULL ? utf8 : "");
    if (link == NULL) abort();
  }
  [pool drain];
  return link;
}
