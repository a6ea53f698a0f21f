"""Reads every GTK dialog of the bridge the way a screen reader does (AT-SPI).

Run by accesibilidad.sh inside a D-Bus session of its own, with Debian's
/usr/bin/python3 (pyatspi lives in its dist-packages):

    leer_dialogos.py CONDUCTOR lector|grande CARPETA [CAPTURA]

lector: each dialog's accessible tree: roles, names, the text in reading
        order, the PIN field's label relation, focus, the default button,
        Escape, the alert role, the progress value.
grande: each dialog at twice the text size (GDK_DPI_SCALE=2): every label,
        field and button, and the last character of every text, inside the
        window, and the window inside the screen. With CAPTURA, the PIN dialog
        is saved there as a PNG.

Starts its own virtual display and accessibility bus; prints one line per
failed check and exits 1 when there was any.
"""

import os
import select
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import Gio, GLib

ANCHO, ALTO = 1920, 1080

TITULO_PIN = "Sellomar — Firma digital con token físico"
TITULO_AVISO = "Error al firmar"
TITULO_PROGRESO = "Sellomar — Firma en tanda"
TITULO_TOKEN = "Sellomar — Conectá el token"
TITULO_INDICACION = "Sellomar — PIN en el lector"
LINEA_LECTORA = "Ingresá el PIN en el teclado del lector."

fallas = []


def falla(dialogo, texto):
    fallas.append(f"{dialogo}: {texto}")
    print(f"FALLA {dialogo}: {texto}", flush=True)


def pantalla_virtual():
    """Starts Xvfb on a display number it picks; returns (process, ":N").

    -noreset: by default the server starts over whenever its last client
    leaves (the bus launcher's short visit, a driver that ends), and a driver
    that connects meanwhile finds no display, so the bridge falls back to the
    terminal and, having none, cancels the dialog at once."""
    leer, escribir = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(escribir), "-screen", "0", f"{ANCHO}x{ALTO}x24",
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(escribir,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(escribir)
    numero = b""
    while not numero.endswith(b"\n"):
        trozo = os.read(leer, 1)
        if not trozo:
            raise SystemExit("Xvfb no dio su número de pantalla")
        numero += trozo
    os.close(leer)
    return xvfb, ":" + numero.decode().strip()


class Conductor:
    """The GTK driver program running one dialog; its output read line by line."""

    def __init__(self, programa, orden, escala):
        entorno = dict(os.environ, GTK_MODULES="gail:atk-bridge", NO_AT_BRIDGE="0",
                       SELLOMAR_TERMINAL="", GDK_DPI_SCALE=str(escala))
        entorno.pop("WAYLAND_DISPLAY", None)
        self.proceso = subprocess.Popen([programa] + orden, env=entorno, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.lineas = []
        self.parcial = b""

    def esperar(self, prefijo, segundos=600):
        """The rest of the next line starting with `prefijo`; None when the
        driver ends or `segundos` pass first (a cap far above what a loaded
        machine needs: the driver's end is what ends a wait that fails)."""
        fin = time.monotonic() + segundos
        fd = self.proceso.stdout.fileno()
        while True:
            while b"\n" in self.parcial:
                linea, self.parcial = self.parcial.split(b"\n", 1)
                linea = linea.decode("utf-8", "replace")
                self.lineas.append(linea)
                if linea.startswith(prefijo):
                    return linea[len(prefijo):]
            resto = fin - time.monotonic()
            if resto <= 0 or not select.select([fd], [], [], resto)[0]:
                return None
            trozo = os.read(fd, 4096)
            if not trozo:
                return None
            self.parcial += trozo

    def decir(self, linea):
        """Tells the driver `linea`; a driver that has ended hears nothing (its
        end has already been reported)."""
        try:
            self.proceso.stdin.write(linea + "\n")
            self.proceso.stdin.flush()
        except BrokenPipeError:
            pass

    def terminar(self):
        try:
            self.proceso.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proceso.kill()
            self.proceso.wait()
        return self.proceso.returncode


# ---- The accessible tree ------------------------------------------------------

def ventana_de(pid, titulo):
    """The showing window named `titulo` of the application with process `pid`
    on the accessibility bus, or None. An earlier driver that has just ended
    may still be listed (with the same titles): only this one counts, and an
    application that leaves while it is read is passed over."""
    escritorio = pyatspi.Registry.getDesktop(0)
    for i in range(escritorio.childCount):
        try:
            app = escritorio.getChildAtIndex(i)
            if app is None or app.get_process_id() != pid:
                continue
            for j in range(app.childCount):
                v = app.getChildAtIndex(j)
                if v is not None and v.name == titulo and \
                        v.getState().contains(pyatspi.STATE_SHOWING):
                    return v
        except GLib.Error:
            continue
    return None


def ventana(titulo, conductor, segundos=600):
    """The accessible window of the driver whose name is `titulo`, once it
    reaches the accessibility bus; None when the driver ends first (or after
    `segundos`, far above what a loaded machine needs)."""
    fin = time.monotonic() + segundos
    while time.monotonic() < fin and conductor.proceso.poll() is None:
        v = ventana_de(conductor.proceso.pid, titulo)
        if v is not None:
            return v
        time.sleep(0.1)
    if conductor.proceso.poll() is not None:
        # Why it never came: the driver's own end, for whoever reads the failure.
        resto = conductor.proceso.stdout.read() if conductor.proceso.stdout else ""
        print(f"el conductor terminó antes de mostrar «{titulo}» (estado "
              f"{conductor.proceso.returncode}; dijo: {resto.strip()!r})", flush=True)
    return None


def esperar_bus(lanzador, segundos=600):
    """Waits until the accessibility bus answers for this D-Bus session, so
    that the first driver joins it instead of starting a second launcher;
    False when the launcher ends first (or after `segundos`, far above what a
    loaded machine needs)."""
    sesion = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    fin = time.monotonic() + segundos
    while time.monotonic() < fin and lanzador.poll() is None:
        try:
            tiene = sesion.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
            if tiene and sesion.call_sync(
                    "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None,
                    Gio.DBusCallFlags.NO_AUTO_START, -1, None).unpack()[0]:
                return True
        except GLib.Error:
            pass  # the launcher is still taking its name
        time.sleep(0.05)
    return False


def llega_estado(nodo, estado, conductor, segundos=120):
    """Whether `nodo` reaches `estado` while the driver runs. The window is
    read as soon as it shows, and some states come a moment later (the focus
    with the window's first focus event): each is waited for, up to a cap far
    above what a loaded machine needs."""
    fin = time.monotonic() + segundos
    while not nodo.getState().contains(estado):
        if time.monotonic() >= fin or conductor.proceso.poll() is not None:
            return False
        time.sleep(0.05)
    return True


def recorrer(nodo):
    """Every descendant, in reading order (depth first)."""
    for i in range(nodo.childCount):
        hijo = nodo.getChildAtIndex(i)
        if hijo is None:
            continue
        yield hijo
        yield from recorrer(hijo)


def con_rol(v, rol):
    return [n for n in recorrer(v) if n.getRole() == rol]


def extension(nodo):
    e = nodo.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def relaciones(nodo, tipo):
    r = []
    for rel in nodo.getRelationSet():
        if rel.getRelationType() == tipo:
            r += [rel.getTarget(i) for i in range(rel.getNTargets())]
    return r


def texto_leido(v):
    """What a reader says of a window: its description and its labels' texts."""
    partes = [v.description or ""]
    partes += [n.name for n in con_rol(v, pyatspi.ROLE_LABEL)]
    return "\n".join(partes)


def xdotool(*args):
    subprocess.run(["xdotool"] + list(args), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120, check=False)


def pulsar(titulo, tecla):
    """Gives the window with that title the keyboard, then presses `tecla`."""
    r = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", titulo],
                       capture_output=True, text=True, timeout=120, check=False)
    ident = r.stdout.split("\n")[0].strip()
    if ident:
        xdotool("windowfocus", "--sync", ident)
    xdotool("key", tecla)


def comun(nombre, v, rol, titulo, partes):
    """Checks every dialog shares: role, name = title, the text read in full."""
    if v is None:
        falla(nombre, "la ventana no aparece en el árbol accesible")
        return False
    if v.getRole() != rol:
        falla(nombre, f"rol {v.getRoleName()}, no {pyatspi.Role(rol).__str__()}")
    if v.name != titulo:
        falla(nombre, f"nombre accesible [{v.name}], no el título")
    leido = texto_leido(v)
    for p in partes:
        if p not in leido:
            falla(nombre, f"el lector no lee [{p}]")
    if partes and partes[0] not in (v.description or ""):
        falla(nombre, "la descripción de la ventana no es su texto")
    return True


def botones(v):
    return {n.name: n for n in con_rol(v, pyatspi.ROLE_PUSH_BUTTON)}


# ---- Screen reader: each dialog -------------------------------------------------

def leer_pin(programa):
    nombre = "diálogo del PIN"
    c = Conductor(programa, ["pin-real"], 1)
    v = ventana(TITULO_PIN, c)
    if comun(nombre, v, pyatspi.ROLE_DIALOG, TITULO_PIN,
             ["TOKEN DETECTADO", "PIN INCORRECTO. Intentá de nuevo.",
              "Atención: si el próximo PIN es incorrecto, el token se bloquea.",
              "LAS FIRMAS VAN A ESTE SERVIDOR\nfirmador.nube.example"]):
        campos = con_rol(v, pyatspi.ROLE_PASSWORD_TEXT)
        if len(campos) != 1:
            falla(nombre, f"{len(campos)} campos de contraseña")
        else:
            campo = campos[0]
            if campo.name != "PIN del token":
                falla(nombre, f"el campo se llama [{campo.name}], no [PIN del token]")
            etiquetas = relaciones(campo, pyatspi.RELATION_LABELLED_BY)
            if [e.name for e in etiquetas] != ["PIN del token"] or \
                    any(e.getRole() != pyatspi.ROLE_LABEL for e in etiquetas):
                falla(nombre, "el campo no está rotulado por una etiqueta «PIN del token»")
            elif campo not in relaciones(etiquetas[0], pyatspi.RELATION_LABEL_FOR):
                falla(nombre, "la etiqueta no dice que rotula al campo")
            if not llega_estado(campo, pyatspi.STATE_FOCUSED, c):
                falla(nombre, "el foco no empieza en el campo")
            # Reading order: the text, the field's label, the field, the buttons.
            orden = [n for n in recorrer(v) if n.getRole() in (
                pyatspi.ROLE_LABEL, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_PUSH_BUTTON)]
            nombres = [n.name if n.getRole() != pyatspi.ROLE_LABEL else n.name[:15]
                       for n in orden]
            if nombres[:3] != ["PIN INCORRECTO.", "PIN del token", "PIN del token"] or \
                    orden[2].getRole() != pyatspi.ROLE_PASSWORD_TEXT:
                falla(nombre, f"orden de lectura {nombres}")
        b = botones(v)
        if set(b) != {"Firmar", "Cancelar"}:
            falla(nombre, f"botones {sorted(b)}")
        elif not b["Firmar"].getState().contains(pyatspi.STATE_IS_DEFAULT):
            falla(nombre, "«Firmar» no es el botón por defecto")
        elif b["Cancelar"].getState().contains(pyatspi.STATE_IS_DEFAULT):
            falla(nombre, "«Cancelar» es el botón por defecto")
        # Escape answers as "Cancelar".
        pulsar("Firma digital", "Escape")
        if c.esperar("resultado=") != "nulo":
            falla(nombre, "Escape no cancela")
    c.terminar()


def leer_aviso(programa):
    nombre = "aviso de error"
    c = Conductor(programa, ["aviso", "error"], 1)
    v = ventana(TITULO_AVISO, c)
    if comun(nombre, v, pyatspi.ROLE_ALERT, TITULO_AVISO,
             ["no se encontró ningún token conectado"]):
        b = botones(v)
        if list(b) != ["Aceptar"] or not b["Aceptar"].getState().contains(
                pyatspi.STATE_IS_DEFAULT):
            falla(nombre, f"botones {sorted(b)}: falta «Aceptar» por defecto")
        pulsar(f"^{TITULO_AVISO}$", "Return")
        if c.esperar("resultado=") != "aviso":
            falla(nombre, "Return no cierra el aviso")
    c.terminar()


def leer_progreso(programa):
    nombre = "progreso de la tanda"
    c = Conductor(programa, ["progreso"], 1)
    if c.esperar("pausa") is None:
        falla(nombre, "el conductor no llegó a la pausa")
    v = ventana(TITULO_PROGRESO, c)
    if comun(nombre, v, pyatspi.ROLE_FRAME, TITULO_PROGRESO, ["Firmando 3 de 5…"]):
        barras = con_rol(v, pyatspi.ROLE_PROGRESS_BAR)
        if len(barras) != 1:
            falla(nombre, f"{len(barras)} barras")
        else:
            barra = barras[0]
            valor = barra.queryValue()
            if abs(valor.currentValue - 0.4) > 1e-6 or valor.maximumValue != 1.0:
                falla(nombre, f"valor {valor.currentValue} de {valor.maximumValue}, no 0.4 de 1")
            if not barra.name:
                falla(nombre, "la barra no tiene nombre")
            if not any(t.name == "Firmando 3 de 5…"
                       for t in relaciones(barra, pyatspi.RELATION_DESCRIBED_BY)):
                falla(nombre, "la barra no está descrita por el texto del avance")
        if botones(v):
            falla(nombre, "la ventana del avance tiene botones")
    c.decir("sigue")
    seguir(c)
    c.terminar()


def seguir(c):
    """Answers each pause of the driver with "sigue" until it reports its result."""
    while True:
        linea = c.esperar("")
        if linea is None or linea.startswith("resultado="):
            return
        if linea == "pausa":
            c.decir("sigue")


def leer_espera(programa, orden, titulo, partes, nombre):
    c = Conductor(programa, [orden], 1)
    v = ventana(titulo, c)
    if comun(nombre, v, pyatspi.ROLE_DIALOG, titulo, partes):
        if list(botones(v)) != ["Cancelar"]:
            falla(nombre, f"botones {sorted(botones(v))}")
        if con_rol(v, pyatspi.ROLE_PASSWORD_TEXT):
            falla(nombre, "una espera no lleva campo")
    c.decir("listo")
    if c.esperar("resultado=") != "1":
        falla(nombre, "la espera no terminó al estar lista")
    c.terminar()


def leer_indicacion(programa):
    nombre = "indicación de la lectora"
    c = Conductor(programa, ["indicacion"], 1)
    c.esperar("pausa")
    v = ventana(TITULO_INDICACION, c)
    if comun(nombre, v, pyatspi.ROLE_FRAME, TITULO_INDICACION,
             ["Ingresá el PIN en el teclado del lector", "3 veces"]):
        if botones(v):
            falla(nombre, "la indicación tiene botones")
    c.decir("sigue")
    seguir(c)
    c.terminar()


# ---- Large text: each dialog at 200 % ---------------------------------------------

def dentro(interior, exterior, holgura=0):
    x, y, w, h = interior
    X, Y, W, H = exterior
    return x >= X - holgura and y >= Y - holgura and x + w <= X + W + holgura and \
        y + h <= Y + H + holgura


def medir(nombre, v):
    """Every label, field, bar and button, and each text's last character, inside
    the window, and the window inside the screen."""
    if v is None:
        falla(nombre, "la ventana no aparece a 200 %")
        return
    marco = extension(v)
    pantalla = (0, 0, ANCHO, ALTO)
    if not dentro(marco, pantalla):
        falla(nombre, f"la ventana {marco} se sale de la pantalla {ANCHO}x{ALTO}")
    roles = (pyatspi.ROLE_LABEL, pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_PASSWORD_TEXT,
             pyatspi.ROLE_PROGRESS_BAR)
    vistos = 0
    for n in recorrer(v):
        if n.getRole() not in roles or not n.getState().contains(pyatspi.STATE_SHOWING):
            continue
        vistos += 1
        e = extension(n)
        if e[2] <= 0 or e[3] <= 0 or not dentro(e, marco):
            falla(nombre, f"{n.getRoleName()} [{n.name[:30]}] en {e}, fuera de la ventana {marco}")
        if n.getRole() == pyatspi.ROLE_LABEL and n.name:
            t = n.queryText()
            ultimo = t.getCharacterExtents(t.characterCount - 1, pyatspi.DESKTOP_COORDS)
            if not dentro(ultimo, e, 1) or not dentro(ultimo, marco):
                falla(nombre, f"el final de [{n.name[-30:]}] en {ultimo}, fuera de {e}")
    if vistos == 0:
        falla(nombre, "no se vio ningún control")
    print(f"{nombre}: ventana de {marco[2]}x{marco[3]} en {ANCHO}x{ALTO}", flush=True)
    return marco


def capturar(pantalla, marco, archivo):
    crudo = archivo + ".pantalla.png"
    subprocess.run(["import", "-display", pantalla, "-window", "root", crudo], check=False,
                   timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    x, y, w, h = marco
    subprocess.run(["convert", crudo, "-crop", f"{w}x{h}+{x}+{y}", "+repage", archivo],
                   check=False, timeout=120)
    if os.path.exists(crudo):
        os.remove(crudo)


def grande(programa, pantalla, captura):
    casos = [
        ("diálogo del PIN", ["pin-real"], TITULO_PIN, None),
        ("diálogo del PIN con una serie hostil", ["pin-hostil"], TITULO_PIN, None),
        ("aviso de error", ["aviso", "error"], TITULO_AVISO, None),
        ("progreso de la tanda", ["progreso"], TITULO_PROGRESO, "pausa"),
        ("espera de la lectora", ["lectora-real"], TITULO_PIN, None),
        ("espera del token", ["token"], TITULO_TOKEN, None),
        ("indicación de la lectora", ["indicacion"], TITULO_INDICACION, "pausa"),
    ]
    for nombre, orden, titulo, pausa in casos:
        c = Conductor(programa, orden, 2)
        if pausa:
            c.esperar(pausa)
        v = ventana(titulo, c)
        marco = medir(nombre + " a 200 %", v)
        if captura and orden == ["pin-real"] and marco:
            capturar(pantalla, marco, captura)
        if pausa:
            c.decir("sigue")
            seguir(c)
        else:
            # The driver's poll closes a dialog on SIGTERM.
            c.proceso.send_signal(signal.SIGTERM)
        c.terminar()


def main():
    programa, modo, carpeta = sys.argv[1], sys.argv[2], sys.argv[3]
    captura = sys.argv[4] if len(sys.argv) > 4 else None
    os.makedirs(carpeta, exist_ok=True)
    xvfb, pantalla = pantalla_virtual()
    os.environ["DISPLAY"] = pantalla
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                           start_new_session=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        if not esperar_bus(bus):
            raise SystemExit("el bus de accesibilidad no arrancó")
        if modo == "lector":
            leer_pin(programa)
            leer_aviso(programa)
            leer_progreso(programa)
            leer_espera(programa, "lectora-real", TITULO_PIN,
                        ["TOKEN DETECTADO", LINEA_LECTORA], "espera de la lectora")
            leer_espera(programa, "token", TITULO_TOKEN,
                        ["Conectá el token…", "Cuando lo conectes, Sellomar sigue solo.",
                         "cancelá"], "espera del token")
            leer_indicacion(programa)
        else:
            grande(programa, pantalla, captura)
    finally:
        os.killpg(bus.pid, signal.SIGTERM)
        xvfb.terminate()
        xvfb.wait()
    if fallas:
        print(f"{len(fallas)} fallas")
        sys.exit(1)
    print("todo bien")


if __name__ == "__main__":
    main()
