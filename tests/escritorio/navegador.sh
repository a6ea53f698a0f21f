#!/usr/bin/env bash
# A person's click, end to end, on a virtual display: the test server's page
# lists the waiting documents; a real browser clicks its "Firmar" button; the
# browser hands the kyvfirma:// link to the desktop (xdg-open), which starts
# the agent through the desktop entry that `sellomar --register` wrote; the PIN
# is typed into the agent's dialog; the server checks every signature.
#
#   navegador.sh AGENTE SERVIDOR_PRUEBA FUENTES SALIDA
#
# AGENTE is the program as built (drivers through p11-kit, whose registry holds
# SoftHSM's module). Screenshots of the PIN dialog and of the progress window
# are left in SALIDA. Exit status 77: the desktop tools are missing (skipped).
set -euo pipefail

agente=$(realpath "$1")
servidorPrueba=$(realpath "$2")
fuentes=$(realpath "$3")
salida=$(realpath -m "$4")
readonly kPIN=123456
readonly kTituloPIN="Sellomar — Firma digital con token físico"

omitir() {
  echo "se omite: $*"
  exit 77
}
for p in chromium Xvfb xdotool xdg-open xdg-mime xwininfo import; do
  command -v "$p" >/dev/null || omitir "falta $p"
done
[ -f /usr/share/p11-kit/modules/softhsm2.module ] || omitir "SoftHSM no está en el registro de p11-kit"
[ "$(id -u)" -eq 0 ] || omitir "la política del navegador se instala como root"
# The PIN dialog of a program started by the desktop needs the GTK bridge, a
# module beside the program in the build tree.
modulo="$(dirname "$agente")/libsellomar_gtk.so"
[ -e "$modulo" ] && ldd "$modulo" | grep -q 'libgtk-3\.so' || omitir "el agente no tiene el puente GTK"

trabajo="$salida/navegador"
rm -rf "$trabajo"
mkdir -p "$trabajo"/{docs,home,datos,config,estado,cache}
cd "$trabajo"

pids=()
politica=""
carpetasPolitica=()
limpiar() {
  local estado=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$politica" ] && rm -f "$politica"
  for ((i = ${#carpetasPolitica[@]} - 1; i >= 0; i--)); do
    rmdir "${carpetasPolitica[i]}" 2>/dev/null || true
  done
  if [ "$estado" -ne 0 ] && [ "$estado" -ne 77 ]; then
    echo "== servidor"; cat servidor.err 2>/dev/null || true
    echo "== log del agente"; cat estado/sellomar/sellomar.log 2>/dev/null || true
    echo "== navegador (últimas líneas)"; tail -20 chromium.log 2>/dev/null || true
  fi
}
trap limpiar EXIT

# Waits up to $1 seconds for the command that follows to succeed.
esperar() {
  local limite=$1
  shift
  local fin=$((SECONDS + limite))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$fin" ] || return 1
    sleep 0.1
  done
}

# Everything started from here, the browser, xdg-open and the agent, sees the
# test's own home and XDG folders and the test token.
export HOME="$trabajo/home" XDG_DATA_HOME="$trabajo/datos" XDG_CONFIG_HOME="$trabajo/config"
export XDG_STATE_HOME="$trabajo/estado" XDG_CACHE_HOME="$trabajo/cache"
unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION BROWSER
eval "$(bash "$fuentes/tools/provisionar_token.sh" "$trabajo/token")"
export SOFTHSM2_CONF

echo "== registro del link (sin pantalla)"
env -u DISPLAY "$agente" --register </dev/null
[ "$(xdg-mime query default x-scheme-handler/kyvfirma)" = "sellomar.desktop" ]
grep -qx "Exec=$agente %u" datos/applications/sellomar.desktop

echo "== pantalla virtual"
exec 3>"$trabajo/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >xvfb.log 2>&1 &
pids+=($!)
exec 3>&-
esperar 20 test -s "$trabajo/display"
export DISPLAY=":$(head -1 "$trabajo/display")"
esperar 20 xdotool getmouselocation
echo "DISPLAY=$DISPLAY"

echo "== servidor de prueba"
for i in 1 2 3; do
  printf 'Resolución municipal N° %d/2026\nSe aprueba lo actuado.\n' "$i" >"docs/resolucion-$i.txt"
done
# The answer to the signatures waits a moment, so the progress window can be seen.
"$servidorPrueba" --dir docs --tanda --diario diario.jsonl --resumen resumen.txt \
  --salir-tras-firmas --demora-firmas 2500 >servidor.out 2>servidor.err &
servidor=$!
pids+=("$servidor")
esperar 20 grep -q '^página: ' servidor.err
pagina=$(sed -n 's/^página: //p' servidor.err)
origen=${pagina%/}
echo "página: $pagina"

echo "== política del navegador: $origen puede abrir kyvfirma:// sin preguntar"
carpeta=/etc/chromium/policies/managed
for c in /etc/chromium /etc/chromium/policies "$carpeta"; do
  if [ ! -d "$c" ]; then mkdir "$c" && carpetasPolitica+=("$c"); fi
done
politica="$carpeta/sellomar-prueba-$$.json"
printf '{"AutoLaunchProtocolsFromOrigins":[{"protocol":"kyvfirma","allowed_origins":["%s"]}]}\n' \
  "$origen" >"$politica"

echo "== navegador"
chromium --no-sandbox --user-data-dir="$trabajo/chromium" --no-first-run \
  --no-default-browser-check \
  --disable-gpu --password-store=basic --disable-background-networking --disable-component-update \
  --test-type --disable-features=Translate --lang=es \
  --disable-sync --window-position=0,0 --window-size=1280,800 "$pagina" >chromium.log 2>&1 &
pids+=($!)
esperar 60 xdotool search --onlyvisible --name "Documentos para firmar"
sleep 2  # the page paints after its title arrives
import -window root navegador-pagina.png

echo "== clic en Firmar"
# The button spans the page's whole width and its top 240 pixels.
xdotool mousemove 640 260 click 1
if ! esperar 20 grep -q "URI recibida: kyvfirma://" estado/sellomar/sellomar.log; then
  echo "el clic no llegó al agente; se sigue el link con Enter (el botón tiene el foco)"
  ventana=$(xdotool search --onlyvisible --name "Documentos para firmar" | head -1)
  xdotool windowfocus --sync "$ventana" key Return
  esperar 20 grep -q "URI recibida: kyvfirma://" estado/sellomar/sellomar.log
fi

echo "== diálogo del PIN"
esperar 60 xdotool search --onlyvisible --name "^$kTituloPIN\$"
dialogo=$(xdotool search --onlyvisible --name "^$kTituloPIN\$" | head -1)
sleep 1  # painted
import -window root "$salida/dialogo-pin.png"
eval "$(xdotool getwindowgeometry --shell "$dialogo")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
xdotool windowfocus --sync "$dialogo"
xdotool type --delay 40 "$kPIN"
xdotool key Return

echo "== ventana de progreso"
progreso=""
fin=$((SECONDS + 20))
while [ -z "$progreso" ] && [ "$SECONDS" -lt "$fin" ] && [ ! -e resumen.txt ]; do
  progreso=$(xdotool search --onlyvisible --name "Sellomar|Firmando" 2>/dev/null |
    grep -vx "$dialogo" | head -1 || true)
  sleep 0.05
done
if [ -n "$progreso" ]; then
  sleep 0.5
  import -window root "$salida/progreso.png"
  echo "ventana de progreso: $(xdotool getwindowname "$progreso")"
else
  echo "ATENCIÓN: no se vio una ventana de progreso" >&2
fi

echo "== resultado"
esperar 60 test -e resumen.txt
wait "$servidor" || true
cat resumen.txt
echo "== log del agente"
cat estado/sellomar/sellomar.log
grep -q "^3 firmas verificadas" resumen.txt
if grep -q "RECHAZADAS" resumen.txt; then exit 1; fi
[ "$(grep -c '"dat":"SIGS:' diario.jsonl)" -eq 1 ]
[ -n "$progreso" ]
echo "navegador: bien (capturas en $salida)"
