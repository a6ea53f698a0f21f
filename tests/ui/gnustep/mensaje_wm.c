/* What a window manager tells a window, for a display that has none:
     mensaje_wm foco ID     WM_TAKE_FOCUS: the window may take the keyboard
     mensaje_wm cerrar ID   WM_DELETE_WINDOW: the user clicked its close box
   ID is the X window id in decimal or 0x hexadecimal. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

/* The server's current time, as a window manager would stamp its message: the
   time of a property change on a window of our own. */
static Time horaDelServidor(Display* d) {
  Window propia = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, propia, PropertyChangeMask);
  Atom atomo = XInternAtom(d, "MENSAJE_WM_HORA", False);
  unsigned char nada = 0;
  XChangeProperty(d, propia, atomo, XA_STRING, 8, PropModeReplace, &nada, 0);
  XEvent e;
  XWindowEvent(d, propia, PropertyChangeMask, &e);
  XDestroyWindow(d, propia);
  return e.xproperty.time;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "foco") != 0 && strcmp(argv[1], "cerrar") != 0)) {
    fprintf(stderr, "uso: mensaje_wm foco|cerrar ID\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "mensaje_wm: no se puede abrir el display\n");
    return 1;
  }
  Window w = (Window)strtoul(argv[2], NULL, 0);
  const char* protocolo = strcmp(argv[1], "foco") == 0 ? "WM_TAKE_FOCUS" : "WM_DELETE_WINDOW";
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, protocolo, False);
  e.xclient.data.l[1] = (long)horaDelServidor(d);
  Status ok = XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return ok != 0 ? 0 : 1;
}
