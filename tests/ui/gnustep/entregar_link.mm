// Hands a link to a running GNUstep application the way GNUstep's workspace
// does once it knows which application opens the link's scheme: it contacts
// the application by its name (the port its services listener registered at
// launch) and sends it -application:openURL:.
//
//   entregar_link NOMBRE LINK SEGUNDOS
//
// Retries for up to SEGUNDOS while the application is not yet listening.
// Prints "entregado" and exits 0 once the message went through; exits 1 when
// the application never answered.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

@interface NSObject (KYVEntrega)
- (BOOL)application:(NSApplication*)aplicacion openURL:(NSURL*)url;
@end

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "uso: entregar_link NOMBRE LINK SEGUNDOS\n");
    return 2;
  }
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSString* nombre = [NSString stringWithUTF8String:argv[1]];
  NSURL* url = [NSURL URLWithString:[NSString stringWithUTF8String:argv[2]]];
  const double limite = atof(argv[3]);
  if (url == nil) {
    fprintf(stderr, "entregar_link: link inválido\n");
    return 2;
  }
  NSDate* fin = [NSDate dateWithTimeIntervalSinceNow:limite];
  int estado = 1;
  while ([fin timeIntervalSinceNow] > 0) {
    NSAutoreleasePool* vuelta = [[NSAutoreleasePool alloc] init];
    id app = nil;
    @try {
      app = [NSConnection rootProxyForConnectionWithRegisteredName:nombre host:@""];
      if (app != nil) {
        [app application:nil openURL:url];
        estado = 0;
      }
    } @catch (NSException* e) {
      fprintf(stderr, "entregar_link: %s\n", [[e reason] UTF8String]);
      app = nil;
    }
    [vuelta drain];
    if (estado == 0) break;
    usleep(20000);
  }
  if (estado == 0) {
    printf("entregado\n");
    fflush(stdout);
  }
  [pool drain];
  return estado;
}
