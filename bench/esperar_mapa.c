/* esperar_mapa: time from starting a program to its first window being
 * mapped on the X display ($DISPLAY), as the display server reports it.
 *
 *   esperar_mapa [--titulo TEXTO] [--limite SEGUNDOS] -- programa args...
 *
 * It watches the root window for MapNotify before it starts the program, so no
 * event can be missed; with --titulo only a window whose name contains TEXTO
 * counts. Prints the milliseconds from fork to the map event on standard
 * output, then ends the program (SIGTERM, SIGKILL after a second) and reaps
 * it. Exit status 0 when a window was mapped in time, 1 otherwise. Without a
 * window manager every top-level window is a child of the root, as under a
 * bare Xvfb. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double ahora(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* The window's name, _NET_WM_NAME (UTF-8) first, then WM_NAME; "" when none. */
static void nombre(Display* d, Window w, char* buf, size_t cap) {
  buf[0] = '\0';
  Atom tipo;
  int formato;
  unsigned long n, resto;
  unsigned char* datos = NULL;
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net = XInternAtom(d, "_NET_WM_NAME", False);
  if (XGetWindowProperty(d, w, net, 0, 1024, False, utf8, &tipo, &formato, &n, &resto, &datos) ==
          Success &&
      datos != NULL && n > 0) {
    snprintf(buf, cap, "%s", (char*)datos);
  } else {
    char* viejo = NULL;
    if (XFetchName(d, w, &viejo) && viejo != NULL) {
      snprintf(buf, cap, "%s", viejo);
      XFree(viejo);
    }
  }
  if (datos != NULL) XFree(datos);
}

static int ignorar(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0; /* a window may be gone before its name is read */
}

int main(int argc, char** argv) {
  const char* titulo = NULL;
  double limite = 20;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else if (strcmp(argv[i], "--titulo") == 0 && i + 1 < argc) {
      titulo = argv[++i];
    } else if (strcmp(argv[i], "--limite") == 0 && i + 1 < argc) {
      limite = atof(argv[++i]);
    } else {
      break;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "uso: esperar_mapa [--titulo TEXTO] [--limite S] -- programa args...\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "esperar_mapa: no hay display\n");
    return 2;
  }
  XSetErrorHandler(ignorar);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  const double inicio = ahora();
  pid_t hijo = fork();
  if (hijo == 0) {
    close(ConnectionNumber(d));
    execvp(argv[i], argv + i);
    _exit(127);
  }
  double mapeado = -1;
  struct pollfd pfd = {ConnectionNumber(d), POLLIN, 0};
  while (mapeado < 0) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != MapNotify || ev.xmap.override_redirect) continue;
      char nom[512];
      nombre(d, ev.xmap.window, nom, sizeof nom);
      if (titulo == NULL || strstr(nom, titulo) != NULL) {
        mapeado = ahora();
        break;
      }
    }
    if (mapeado >= 0) break;
    const double resta = inicio + limite * 1e3 - ahora();
    if (resta <= 0) break;
    if (waitpid(hijo, NULL, WNOHANG) == hijo) {
      hijo = -1;
      break;
    }
    poll(&pfd, 1, resta < 50 ? (int)resta + 1 : 50);
  }
  if (hijo > 0) {
    /* A program whose modal dialog is up may not end on SIGTERM (it may take
       it as a cancel and show a notice): it gets a second to end, then SIGKILL. */
    kill(hijo, SIGTERM);
    int fin = 0;
    for (int k = 0; k < 100 && !fin; ++k) {
      if (waitpid(hijo, NULL, WNOHANG) == hijo) {
        fin = 1;
      } else {
        usleep(10000);
      }
    }
    if (!fin) {
      kill(hijo, SIGKILL);
      waitpid(hijo, NULL, 0);
    }
  }
  XCloseDisplay(d);
  if (mapeado < 0) {
    fprintf(stderr, "esperar_mapa: ninguna ventana se mapeó\n");
    return 1;
  }
  printf("%.2f\n", mapeado - inicio);
  return 0;
}
