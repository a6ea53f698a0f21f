#!/usr/bin/env bash
# Runs the AppKit bridge under GNUstep on a virtual display of its own and works
# its panels with xdotool, reading back what the driver prints.
#   probar_gnustep.sh CONDUCTOR MENSAJE_WM CARPETA_ARTEFACTOS
# Exit status 77 (skipped) when GNUstep, Xvfb or xdotool is missing (then the
# driver or the window-manager stand-in could not be built, or a tool is absent).
set -u
conductor=$1
mensajeWm=$2
artefactos=$3

if [ ! -x "$conductor" ] || [ ! -x "$mensajeWm" ]; then
  echo "sin GNUstep o sin Xlib para construir el conductor: prueba omitida"
  exit 77
fi
for herramienta in Xvfb xdotool gdnc; do
  if ! command -v "$herramienta" >/dev/null; then
    echo "falta $herramienta: prueba omitida"
    exit 77
  fi
done

tmp=$(mktemp -d)
xvfb=""
gdncPid=""
corriendo=""
limpiar() {
  [ -n "$corriendo" ] && kill -9 "$corriendo" 2>/dev/null
  [ -n "$gdncPid" ] && kill "$gdncPid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap limpiar EXIT

fallas=0
falla() {
  echo "FALLA: $*"
  fallas=$((fallas + 1))
}

# GNUstep keeps its settings under HOME and its message ports under TEMP: both
# in this run's own folder, so the notification server started here is the one
# the driver finds, and nothing else is touched.
mkdir -p "$tmp/home"
mkdir -m 700 "$tmp/temp"
export HOME="$tmp/home" TEMP="$tmp/temp" LANG=C.UTF-8 LC_ALL=C.UTF-8

# A free display number.
n=""
for i in $(seq 140 240); do
  if [ ! -e "/tmp/.X$i-lock" ] && [ ! -e "/tmp/.X11-unix/X$i" ]; then n=$i; break; fi
done
[ -n "$n" ] || { echo "no hay display libre"; exit 1; }
# -noreset: the server would start over when its last client (the probe
# below) leaves, and a program connecting meanwhile would find no display.
Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
export DISPLAY=":$n"
for _ in $(seq 100); do
  [ -e "/tmp/.X11-unix/X$n" ] && xdotool getmouselocation >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool getmouselocation >/dev/null 2>&1 || { echo "Xvfb no arrancó"; cat "$tmp/xvfb.log"; exit 1; }

# The distributed notification server, started here so that the toolkit does
# not launch a daemon of its own that would outlive the test.
gdnc --no-fork >"$tmp/gdnc.log" 2>&1 &
gdncPid=$!
for _ in $(seq 100); do
  [ -n "$(ls "$TEMP"/NSMessagePort/names 2>/dev/null)" ] && break
  sleep 0.1
done

salida="$tmp/salida"
# Starts the driver in the background with the given "-clave valor" pairs.
arrancar() {
  : >"$salida"
  timeout -k 2 90 "$conductor" "$@" >"$salida" 2>"$tmp/errores" </dev/null &
  corriendo=$!
}
# Sends a signal to the driver itself (not to the timeout that runs it).
senal() {
  local hijo
  hijo=$(pgrep -P "$corriendo" | head -1)
  kill "-$1" "${hijo:-$corriendo}"
}
# Waits (at most 45 s: a loaded machine starts GNUstep slowly) for the driver to end.
terminar() {
  for _ in $(seq 450); do
    kill -0 "$corriendo" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$corriendo" 2>/dev/null; then
    falla "el conductor no terminó: $(tail -3 "$salida" | tr '\n' ' ')"
    kill -9 "$corriendo" 2>/dev/null
  fi
  wait "$corriendo" 2>/dev/null
  corriendo=""
}
# The visible window with exactly this title, waiting at most 30 s.
ventana() {
  timeout 30 xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -1
}
# Waits (at most 30 s) for the driver to have described a window.
descrita() {
  for _ in $(seq 300); do
    grep -q '^fin-ventana$' "$salida" && return 0
    sleep 0.1
  done
  return 1
}
# A line of the driver's output must be present, exactly.
debe() {
  grep -qxF -- "$1" "$salida" || falla "$2: falta la línea [$1]; salida: $(tr '\n' '|' <"$salida")"
}
# Brings a window up to take keys, the way a window manager does on map.
enfocar() {
  "$mensajeWm" foco "$1"
  sleep 0.3
}

texto=$'TOKEN DETECTADO\nMi token  ·  Fabricante\nCUIL: 20-12345678-9\n\nLAS FIRMAS VAN A ESTE SERVIDOR\nfirmador.sellomar.example\nSi no lo reconocés, no pongas el PIN: cancelá y avisá a sistemas.'

echo "== PIN tecleado y Return"
arrancar -modo pin -titulo "Firma PIN uno" -texto "$texto"
w=$(ventana "Firma PIN uno")
if [ -z "$w" ]; then
  falla "no apareció el panel del PIN"
else
  descrita || falla "el conductor no describió el panel"
  enfocar "$w"
  xdotool type --delay 40 "12ñ4"
  sleep 0.3
  if command -v import >/dev/null; then
    import -display "$DISPLAY" -window root "$artefactos/panel_pin_gnustep.png" 2>/dev/null ||
      echo "(sin captura)"
  fi
  xdotool key Return
fi
terminar
debe "pin=[12ñ4]" "PIN tecleado"
debe "ventana=[Firma PIN uno] nivel=100" "título del panel"
debe "foco=NSSecureTextField" "el campo tiene el foco al abrir"
debe "campo=seguro" "campo enmascarado"
debe "boton=[Firmar] tecla=Return" "Firmar con Return"
debe "boton=[Cancelar] tecla=Escape" "Cancelar con Escape"
grep -q "^texto=\[TOKEN DETECTADO\$" "$salida" || falla "el texto del panel no empieza como debe"
debe "Si no lo reconocés, no pongas el PIN: cancelá y avisá a sistemas.] cabe=1" \
  "el texto entero cabe en el panel"

echo "== Escape cancela"
arrancar -modo pin -titulo "Firma PIN dos" -texto "Texto"
w=$(ventana "Firma PIN dos")
if [ -n "$w" ]; then
  enfocar "$w"
  xdotool type --delay 40 "999"
  xdotool key Escape
else
  falla "no apareció el panel del PIN (Escape)"
fi
terminar
debe "pin=NULL" "Escape"

echo "== cerrar la ventana cancela"
arrancar -modo pin -titulo "Firma PIN tres" -texto "Texto"
w=$(ventana "Firma PIN tres")
if [ -n "$w" ]; then
  "$mensajeWm" cerrar "$w"
else
  falla "no apareció el panel del PIN (cerrar)"
fi
terminar
debe "pin=NULL" "cerrar la ventana"

echo "== Return con el campo vacío"
arrancar -modo pin -titulo "Firma PIN cuatro" -texto "Texto"
w=$(ventana "Firma PIN cuatro")
if [ -n "$w" ]; then
  enfocar "$w"
  xdotool key Return
else
  falla "no apareció el panel del PIN (vacío)"
fi
terminar
debe "pin=[]" "respuesta vacía"

echo "== aviso de error, cerrado con Return"
arrancar -modo aviso -titulo "Error al firmar" -texto "el servidor dijo que no — reintentá" -error 1
# The toolkit titles the alert's window by its style; the driver reads the
# alert's own texts from it.
if descrita; then
  sleep 0.3
  xdotool key Return
else
  falla "el aviso no apareció"
fi
terminar
debe "aviso=fin" "aviso cerrado"
debe "texto=[Error al firmar] cabe=1" "título del aviso"
debe "texto=[el servidor dijo que no — reintentá] cabe=1" "texto del aviso"
debe "boton=[Aceptar] tecla=Return" "botón del aviso"

echo "== progreso de 5, en 3, cerrado"
rm -f "$tmp/senal"
arrancar -modo progreso -titulo "Firma en tanda" -n 5 -senal "$tmp/senal"
w=$(ventana "Firma en tanda")
[ -n "$w" ] || falla "no apareció el panel de progreso"
touch "$tmp/senal"
for _ in $(seq 100); do grep -q '^progreso=cerrado' "$salida" && break; sleep 0.1; done
sleep 0.3
quedan=$(xdotool search --onlyvisible --name "^Firma en tanda\$" 2>/dev/null | wc -l)
[ "$quedan" -eq 0 ] || falla "el panel de progreso sigue a la vista tras cerrarlo"
terminar
debe "texto=[Firmando 3 de 5…] cabe=1" "texto del progreso"
debe "barra=0.60" "barra del progreso"
debe "progreso=cerrado visibles=0" "progreso cerrado"
grep -q '^boton=' "$salida" && falla "el panel de progreso no lleva botones"

echo "== lectora: termina cuando el ingreso terminó"
arrancar -modo lectora -titulo "Lectora lista" -texto "Ingresá el PIN en la lectora" -lista 0.8
[ -n "$(ventana "Lectora lista")" ] || falla "no apareció el panel de la lectora"
terminar
grep -q '^lectora=1 ' "$salida" || falla "lectora lista: $(tr '\n' '|' <"$salida")"
debe "boton=[Cancelar] tecla=Escape" "Cancelar en la lectora"
grep -q '^campo=' "$salida" && falla "el panel de la lectora no lleva campo"

echo "== lectora: Cancelar"
arrancar -modo lectora -titulo "Lectora cancelada" -texto "Ingresá el PIN en la lectora" -lista -1
w=$(ventana "Lectora cancelada")
if [ -n "$w" ]; then
  enfocar "$w"
  xdotool key Escape
else
  falla "no apareció el panel de la lectora (cancelar)"
fi
terminar
grep -q '^lectora=0 ' "$salida" || falla "lectora cancelada: $(tr '\n' '|' <"$salida")"

echo "== una señal cierra el panel del PIN como Cancelar"
arrancar -modo pin -titulo "Firma PIN señal" -texto "Texto"
w=$(ventana "Firma PIN señal")
if [ -n "$w" ]; then
  descrita || falla "el conductor no describió el panel (señal)"
  senal TERM
else
  falla "no apareció el panel del PIN (señal)"
fi
terminar
debe "pin=NULL" "SIGTERM en el panel del PIN"
debe "senal=15" "la señal llegó al manejador del programa"

echo "== una señal cierra el aviso"
arrancar -modo aviso -titulo "Aviso señal" -texto "Texto" -error 0
if descrita; then
  senal HUP
else
  falla "el aviso no apareció (señal)"
fi
terminar
debe "aviso=fin" "SIGHUP en el aviso"
debe "senal=1" "la señal del aviso llegó al manejador del programa"

echo "== token: termina cuando aparece, o lo corta una señal"
arrancar -modo token -titulo "Conectá el token" -texto "Conectá el token…" -lista 0.8
# Up for less than a second: seen through the driver, which describes it.
descrita || falla "no apareció el panel del token"
terminar
grep -q '^token=1 ' "$salida" || falla "token listo: $(tr '\n' '|' <"$salida")"
debe "boton=[Cancelar] tecla=Escape" "Cancelar en la espera del token"
arrancar -modo token -titulo "Conectá el token dos" -texto "Conectá el token…" -lista -1
if [ -n "$(ventana "Conectá el token dos")" ]; then
  senal INT
else
  falla "no apareció el panel del token (señal)"
fi
terminar
grep -q '^token=2 ' "$salida" || falla "token interrumpido: $(tr '\n' '|' <"$salida")"

echo "== indicación de la lectora: sin botones, se va al cerrarla"
rm -f "$tmp/senal"
arrancar -modo indicacion -titulo "PIN en el lector" -texto "Ingresá el PIN en el teclado del lector" -senal "$tmp/senal"
[ -n "$(ventana "PIN en el lector")" ] || falla "no apareció la indicación"
touch "$tmp/senal"
terminar
debe "texto=[Ingresá el PIN en el teclado del lector] cabe=1" "texto de la indicación"
debe "indicacion=cerrada visibles=0" "indicación cerrada"
grep -q '^boton=' "$salida" && falla "la indicación no lleva botones"

echo "== link de arranque: ninguno en medio segundo"
arrancar -modo uri -espera 0.5
terminar
linea1=$(grep '^uri1=' "$salida")
linea2=$(grep '^uri2=' "$salida")
case "$linea1" in
  "uri1=NULL segundos1="*) awk -v s="${linea1##*=}" 'BEGIN { exit !(s >= 0.45 && s < 3) }' ||
    falla "la primera espera duró ${linea1##*=} s" ;;
  *) falla "primera espera: [$linea1]" ;;
esac
case "$linea2" in
  "uri2=NULL segundos2="*) awk -v s="${linea2##*=}" 'BEGIN { exit !(s < 0.2) }' ||
    falla "la segunda espera duró ${linea2##*=} s" ;;
  *) falla "segunda espera: [$linea2]" ;;
esac

if [ "$fallas" -ne 0 ]; then
  echo "$fallas fallas"
  exit 1
fi
echo "todo bien"
