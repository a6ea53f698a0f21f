#!/usr/bin/env bash
# A person's click, end to end, on a virtual display, in each browser that
# municipal desktops install (Chromium, then Firefox ESR): the test server's
# page lists the waiting documents; the browser clicks its "Firmar" button; an
# office's browser policy (installed here and removed at the end) lets the page
# open kyvfirma:// links without a question; the browser hands the link to the
# desktop (xdg-open for Chromium, GIO for Firefox), which starts the agent
# through the desktop entry that `sellomar --register` wrote; the PIN is typed
# into the agent's dialog; the server checks every signature.
#
#   navegador.sh AGENTE SERVIDOR_PRUEBA FUENTES SALIDA
#
# AGENTE is the program as built (drivers through p11-kit, whose registry holds
# SoftHSM's module). Screenshots of each browser's page, the PIN dialog over it
# and the progress window are left in SALIDA. Exit status 77: the desktop tools
# are missing (skipped).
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
for p in chromium firefox-esr Xvfb xdotool xdg-open xdg-mime xwininfo import; do
  command -v "$p" >/dev/null || omitir "falta $p"
done
[ -f /usr/share/p11-kit/modules/softhsm2.module ] || omitir "SoftHSM no está en el registro de p11-kit"
[ "$(id -u)" -eq 0 ] || omitir "la política del navegador se instala como root"
# The PIN dialog of a program started by the desktop needs the GTK bridge, a
# module beside the program in the build tree.
modulo="$(dirname "$agente")/libsellomar_gtk.so"
# (ldd's whole answer first: with pipefail, grep -q quitting early could make
# ldd die of SIGPIPE and the test skip by chance.)
dependencias=$([ -e "$modulo" ] && ldd "$modulo" 2>/dev/null || true)
grep -q 'libgtk-3\.so' <<<"$dependencias" || omitir "el agente no tiene el puente GTK"

trabajo="$salida/navegador"
rm -rf "$trabajo"
mkdir -p "$trabajo"/{docs,home,datos,config,estado,cache,chromium,firefox}
cd "$trabajo"

pids=()
politicas=()
carpetasPolitica=()
fila=""
limpiar() {
  local estado=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${politicas[@]}"; do rm -f "$p"; done
  for ((i = ${#carpetasPolitica[@]} - 1; i >= 0; i--)); do
    rmdir "${carpetasPolitica[i]}" 2>/dev/null || true
  done
  if [ "$estado" -ne 0 ] && [ "$estado" -ne 77 ]; then
    echo "== falló la fila: $fila"
    echo "== servidor"; cat "$fila/servidor.err" 2>/dev/null || true
    echo "== log del agente"; cat estado/sellomar/sellomar.log 2>/dev/null || true
    echo "== navegador (últimas líneas)"; tail -20 "$fila/navegador.log" 2>/dev/null || true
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
# -noreset: the server would start over when its last client (the probe
# below) leaves, and a program connecting meanwhile would find no display.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >xvfb.log 2>&1 &
pids+=($!)
exec 3>&-
esperar 20 test -s "$trabajo/display"
export DISPLAY=":$(head -1 "$trabajo/display")"
esperar 20 xdotool getmouselocation
echo "DISPLAY=$DISPLAY"

for i in 1 2 3; do
  printf 'Resolución municipal N° %d/2026\nSe aprueba lo actuado.\n' "$i" >"docs/resolucion-$i.txt"
done

# Makes the folders of a policy file that are missing (removed at the end).
carpetasDe() {
  local c
  for c in "$@"; do
    if [ ! -d "$c" ]; then mkdir "$c" && carpetasPolitica+=("$c"); fi
  done
}

# Chromium reads managed policies from /etc/chromium/policies/managed/*.json.
politicaChromium() {
  local origen=$1
  carpetasDe /etc/chromium /etc/chromium/policies /etc/chromium/policies/managed
  local archivo="/etc/chromium/policies/managed/sellomar-prueba-$$.json"
  politicas+=("$archivo")
  printf '{"AutoLaunchProtocolsFromOrigins":[{"protocol":"kyvfirma","allowed_origins":["%s"]}]}\n' \
    "$origen" >"$archivo"
}

# Debian's firefox-esr reads one policies.json: /etc/firefox/policies/ (its
# system folder is named after the application, "Firefox", not after the
# package: a file in /etc/firefox-esr/policies/ is not read) when that file
# exists, else /usr/lib/firefox-esr/distribution/policies.json. The test
# writes the first, and refuses to replace a policy the machine already has.
politicaFirefox() {
  local origen=$1
  local archivo=/etc/firefox/policies/policies.json
  [ ! -e "$archivo" ] || { echo "ya hay una política de Firefox en $archivo: no se toca" >&2; return 1; }
  carpetasDe /etc/firefox /etc/firefox/policies
  politicas+=("$archivo")
  cat >"$archivo" <<JSON
{
  "policies": {
    "AutoLaunchProtocolsFromOrigins": [
      {"protocol": "kyvfirma", "allowed_origins": ["$origen"]}
    ],
    "Handlers": {
      "schemes": {
        "kyvfirma": {"action": "useSystemDefault", "ask": false}
      }
    }
  }
}
JSON
}

# One browser, from the page to the verified batch. $1: chromium or firefox.
firmarCon() {
  local nav=$1
  fila="$trabajo/$nav"
  # Each row reads only its own run in the agent's log.
  if [ -f estado/sellomar/sellomar.log ]; then : >estado/sellomar/sellomar.log; fi

  echo "== [$nav] servidor de prueba"
  # The answer to the signatures waits a moment, so the progress window can be seen.
  "$servidorPrueba" --dir docs --tanda --diario "$fila/diario.jsonl" --resumen "$fila/resumen.txt" \
    --salir-tras-firmas --demora-firmas 2500 >"$fila/servidor.out" 2>"$fila/servidor.err" &
  local servidor=$!
  pids+=("$servidor")
  esperar 20 grep -q '^página: ' "$fila/servidor.err"
  local pagina origen
  pagina=$(sed -n 's/^página: //p' "$fila/servidor.err")
  origen=${pagina%/}
  echo "página: $pagina"

  echo "== [$nav] política: $origen puede abrir kyvfirma:// sin preguntar"
  "politica${nav^}" "$origen"

  echo "== [$nav] navegador"
  if [ "$nav" = chromium ]; then
    chromium --no-sandbox --user-data-dir="$fila/perfil" --no-first-run \
      --no-default-browser-check \
      --disable-gpu --password-store=basic --disable-background-networking \
      --disable-component-update --test-type --disable-features=Translate --lang=es \
      --disable-sync --window-position=0,0 --window-size=1280,800 "$pagina" \
      >"$fila/navegador.log" 2>&1 &
  else
    # A fresh profile without the first-run pages and background traffic.
    mkdir -p "$fila/perfil"
    cat >"$fila/perfil/user.js" <<'PREFS'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("browser.tabs.warnOnClose", false);
PREFS
    firefox-esr --no-remote --profile "$fila/perfil" --new-instance --width 1280 --height 800 \
      "$pagina" >"$fila/navegador.log" 2>&1 &
  fi
  local navegador=$!
  pids+=("$navegador")
  esperar 90 xdotool search --onlyvisible --name "Documentos para firmar"
  sleep 2  # the page paints after its title arrives
  import -window root "$salida/navegador-$nav.png"

  echo "== [$nav] clic en Firmar"
  # The button spans the page's whole width and its top 240 pixels (below
  # the browser's own bars).
  local ventana
  ventana=$(xdotool search --onlyvisible --name "Documentos para firmar" | head -1)
  eval "$(xdotool getwindowgeometry --shell "$ventana")"
  xdotool windowactivate --sync "$ventana" 2>/dev/null || xdotool windowfocus --sync "$ventana"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + 260)) click 1
  if ! esperar 20 grep -q "URI recibida: kyvfirma://" estado/sellomar/sellomar.log; then
    echo "el clic no llegó al agente; se sigue el link con Enter (el botón tiene el foco)"
    import -window root "$fila/tras-el-clic.png"
    xdotool windowfocus --sync "$ventana" key Return
    esperar 20 grep -q "URI recibida: kyvfirma://" estado/sellomar/sellomar.log
  fi

  echo "== [$nav] diálogo del PIN"
  esperar 60 xdotool search --onlyvisible --name "^$kTituloPIN\$"
  local dialogo
  dialogo=$(xdotool search --onlyvisible --name "^$kTituloPIN\$" | head -1)
  sleep 1  # painted
  import -window root "$salida/dialogo-pin-$nav.png"
  eval "$(xdotool getwindowgeometry --shell "$dialogo")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  xdotool windowfocus --sync "$dialogo"
  xdotool type --delay 40 "$kPIN"
  xdotool key Return

  echo "== [$nav] ventana de progreso"
  local progreso=""
  local fin=$((SECONDS + 20))
  while [ -z "$progreso" ] && [ "$SECONDS" -lt "$fin" ] && [ ! -e "$fila/resumen.txt" ]; do
    progreso=$(xdotool search --onlyvisible --name "Sellomar|Firmando" 2>/dev/null |
      grep -vx "$dialogo" | head -1 || true)
    sleep 0.05
  done
  if [ -n "$progreso" ]; then
    sleep 0.5
    import -window root "$salida/progreso-$nav.png"
    echo "ventana de progreso: $(xdotool getwindowname "$progreso")"
  else
    echo "ATENCIÓN: no se vio una ventana de progreso" >&2
  fi

  echo "== [$nav] resultado"
  esperar 60 test -e "$fila/resumen.txt"
  wait "$servidor" || true
  cat "$fila/resumen.txt"
  echo "== [$nav] log del agente"
  cat estado/sellomar/sellomar.log
  grep -q "^3 firmas verificadas" "$fila/resumen.txt"
  if grep -q "RECHAZADAS" "$fila/resumen.txt"; then return 1; fi
  [ "$(grep -c '"dat":"SIGS:' "$fila/diario.jsonl")" -eq 1 ]
  [ -n "$progreso" ]
  kill "$navegador" 2>/dev/null || true
  wait "$navegador" 2>/dev/null || true
  echo "navegador $nav: bien (capturas en $salida)"
}

firmarCon chromium
firmarCon firefox
