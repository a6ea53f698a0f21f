#!/usr/bin/env bash
# The whole agent with its AppKit bridge, built against GNUstep, on a virtual
# display of its own: launched as the desktop launches it, worked from outside
# as a person works it (xdotool and the window manager's messages), against the
# local test server and a SoftHSM token behind the fault-injecting driver.
#
#   agente_gnustep.sh AGENTE SERVIDOR_PRUEBA MENSAJE_WM ENTREGAR_LINK FUENTES SALIDA
#
# AGENTE is the program with the AppKit bridge and the fault-injecting driver
# as its only driver; ENTREGAR_LINK hands a link to it while it runs, as
# GNUstep's workspace does. One screenshot of each panel is left in SALIDA/capturas.
# Exit status 77 (skipped): the program could not be built (no GNUstep) or a
# desktop tool is missing.
set -uo pipefail

agente=$1
servidorPrueba=$2
mensajeWm=$3
entregarLink=$4
fuentes=$5
salida=$6
readonly kPIN=123456
readonly kTituloPIN="Sellomar — Firma digital con token físico"
readonly kTituloProgreso="Sellomar — Firma en tanda"
readonly kTituloToken="Sellomar — Conectá el token"
# A signal ends the run within this many seconds (the driver's grace is 2.5 s;
# the rest is room for a loaded machine).
readonly kLimiteSenal=15

omitir() {
  echo "se omite: $*"
  exit 77
}
[ -x "$agente" ] || omitir "el programa con el puente AppKit no se construyó (sin GNUstep)"
[ -x "$mensajeWm" ] || omitir "sin Xlib para el mensajero del gestor de ventanas"
[ -x "$entregarLink" ] || omitir "sin GNUstep para el mensajero del link"
for p in Xvfb xdotool gdnc import compare softhsm2-util pkcs11-tool; do
  command -v "$p" >/dev/null || omitir "falta $p"
done

trabajo=$(mktemp -d)
capturas="$salida/capturas"
rm -rf "$capturas"
mkdir -p "$capturas"
pids=()
agentePid=""
servidorPid=""
limpiar() {
  [ -n "$agentePid" ] && kill -9 "$agentePid" 2>/dev/null
  [ -n "$servidorPid" ] && kill -9 "$servidorPid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$trabajo"
}
trap limpiar EXIT

fallas=0
falla() {
  echo "FALLA: $*"
  fallas=$((fallas + 1))
}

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

# GNUstep keeps its settings under HOME and its message ports under TEMP: both
# in this run's folder, so that the notification server started here is the
# one the agent finds, and nothing else is touched.
mkdir -p "$trabajo/gnustep"
mkdir -m 700 "$trabajo/temp"
export HOME="$trabajo/gnustep" TEMP="$trabajo/temp" TMPDIR="$trabajo/temp"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY SELLOMAR_TERMINAL

exec 3>"$trabajo/display"
# -noreset: the server would start over when its last client (the probe
# below) leaves, and a program connecting meanwhile would find no display.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$trabajo/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
esperar 30 test -s "$trabajo/display" || { cat "$trabajo/xvfb.log"; exit 1; }
export DISPLAY=":$(head -1 "$trabajo/display")"
esperar 30 xdotool getmouselocation || { echo "Xvfb no responde"; exit 1; }

gdnc --no-fork >"$trabajo/gdnc.log" 2>&1 &
pids+=($!)
esperar 30 test -n "$(ls "$TEMP"/NSMessagePort/names 2>/dev/null)"

eval "$(bash "$fuentes/tools/provisionar_token.sh" "$trabajo/token")"
export SOFTHSM2_CONF

mkdir -p "$trabajo/docs"
for i in 1 2 3; do
  printf 'Resolución municipal N° %d/2026\nSe aprueba lo actuado.\n' "$i" >"$trabajo/docs/resolucion-$i.txt"
done

caso=""  # the current case's folder
# Starts a case: its folder, its own home and log folder.
empezar() {
  echo "== $1"
  caso="$trabajo/caso-$2"
  mkdir -p "$caso/home" "$caso/estado"
}
registro() { cat "$caso/estado/sellomar/sellomar.log" 2>/dev/null; }
enRegistro() { grep -qF -- "$1" "$caso/estado/sellomar/sellomar.log" 2>/dev/null; }

# The test server over the three documents as one batch; it ends once the
# batch is signed or cancelled and then writes its summary. Sets `link`.
servidor() {
  "$servidorPrueba" --dir "$trabajo/docs" --tanda --diario "$caso/diario.jsonl" \
    --resumen "$caso/resumen.txt" --salir-tras-firmas "$@" >"$caso/servidor.out" 2>"$caso/servidor.err" &
  servidorPid=$!
  esperar 30 grep -q '^kyvfirma://' "$caso/servidor.out" || { falla "el servidor no arrancó"; return 1; }
  link=$(grep -m1 '^kyvfirma://' "$caso/servidor.out")
}
# The server's summary once it ended on its own; stopped by hand otherwise.
resumenDelServidor() {
  if ! esperar 30 test -s "$caso/resumen.txt"; then
    kill -TERM "$servidorPid" 2>/dev/null
    esperar 30 test -s "$caso/resumen.txt"
  fi
  wait "$servidorPid" 2>/dev/null
  servidorPid=""
  cat "$caso/resumen.txt" 2>/dev/null
}

# Starts the agent with the given arguments; "VAR=valor" words before them go
# into its environment (the fault-injecting driver's switches).
arrancar() {
  local entorno=(HOME="$caso/home" XDG_STATE_HOME="$caso/estado")
  while [ $# -gt 0 ] && [[ "$1" == *=* ]] && [[ "$1" != kyvfirma:* ]]; do
    entorno+=("$1")
    shift
  done
  inicio=$(date +%s.%N)
  env "${entorno[@]}" "$agente" "$@" >"$caso/agente.out" 2>"$caso/agente.err" </dev/null &
  agentePid=$!
}
# Whether a process runs (an ended child that was not waited for does not).
vivo() {
  local estado
  estado=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$estado" ] && [ "$estado" != Z ]
}
# Waits (at most $1 seconds) for the agent to end; its exit status, or 124.
terminado() {
  local limite=$1
  [ -n "$agentePid" ] || return 124
  if ! esperar "$limite" eval '! vivo "$agentePid"'; then
    kill -9 "$agentePid" 2>/dev/null
    wait "$agentePid" 2>/dev/null
    agentePid=""
    return 124
  fi
  wait "$agentePid"
  local estado=$?
  agentePid=""
  return "$estado"
}

# The visible window with exactly this title (at most 60 s: a loaded machine
# starts GNUstep slowly); "" when none came.
ventana() {
  timeout 60 xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -1
}
# A visible window of the agent other than those given (an alert, titled by
# the toolkit); waits at most 60 s.
otraVentana() {
  local fin=$((SECONDS + 60)) w
  while [ "$SECONDS" -lt "$fin" ]; do
    for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
      [[ " $* " == *" $w "* ]] && continue
      # Only windows of a real size: not the toolkit's icon or menu stubs.
      eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)"
      [ "${WIDTH:-0}" -ge 200 ] && [ "${HEIGHT:-0}" -ge 80 ] && { echo "$w"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
# Gives a window the keyboard as a window manager does on a click, then types.
teclear() {
  "$mensajeWm" foco "$1"
  sleep 0.3
  shift
  xdotool "$@"
}
# Saves a window's picture as SALIDA/capturas/NAME.png (waits for its painting).
capturar() {
  sleep 0.5
  import -window "$1" "$capturas/$2.png" 2>/dev/null || falla "sin captura $2"
}
# Height of a window, in pixels.
alto() {
  eval "$(xdotool getwindowgeometry --shell "$1" 2>/dev/null)"
  echo "${HEIGHT:-0}"
}
# Waits up to $2 seconds for a line of the log.
esperarRegistro() {
  esperar "$2" enRegistro "$1" || { falla "el registro no dice [$1]"; return 1; }
}
# The number of lines of the server's summary that end with the word $1.
palabras() { grep -c ": $1\$" "$caso/resumen.txt" 2>/dev/null; }
detalle() {
  echo "--- registro del agente"
  registro | tail -25
  echo "--- errores del agente"
  tail -5 "$caso/agente.err" 2>/dev/null
  echo "--- resumen del servidor"
  cat "$caso/resumen.txt" 2>/dev/null
}

# ---------------------------------------------------------------------------
caso_tanda() {
  empezar "tanda de 3 firmada: PIN tecleado, progreso que avanza, firmas verificadas" tanda
  antes=$fallas
  servidor
  arrancar SELLOMAR_DEMORA=C_Sign:1500 "$link"
  w=$(ventana "$kTituloPIN")
  if [ -z "$w" ]; then
    falla "no apareció el panel del PIN"
  else
    capturar "$w" panel-pin
    teclear "$w" type --delay 40 "$kPIN"
    xdotool key Return
    # The progress panel, seen at each signature: its picture changes as the bar
    # and the text advance while the main thread is busy signing.
    p=$(ventana "$kTituloProgreso")
    [ -n "$p" ] || falla "no apareció el panel de progreso"
    for k in 1 2 3; do
      esperarRegistro "Firmando $k de 3…" 60 || break
      sleep 0.5
      [ -n "$p" ] && import -window "$p" "$trabajo/progreso-$k.png" 2>/dev/null
    done
    if [ -n "$p" ]; then
      cp "$trabajo/progreso-2.png" "$capturas/panel-progreso.png" 2>/dev/null
      for par in "1 2" "2 3"; do
        set -- $par
        distintos=$(compare -metric AE "$trabajo/progreso-$1.png" "$trabajo/progreso-$2.png" null: 2>&1)
        [ "${distintos%% *}" != "0" ] 2>/dev/null || falla "el panel de progreso no cambió de la firma $1 a la $2"
      done
    fi
  fi
  terminado 60
  estado=$?
  [ "$estado" -eq 0 ] || falla "la tanda terminó con el estado $estado"
  resumenDelServidor >/dev/null
  grep -q '^3 firmas verificadas' "$caso/resumen.txt" || falla "el servidor no verificó 3 firmas"
  grep -q 'RECHAZADAS' "$caso/resumen.txt" && falla "el servidor rechazó firmas"
  [ -z "$(xdotool search --onlyvisible --name "^$kTituloProgreso\$" 2>/dev/null)" ] ||
    falla "el panel de progreso quedó a la vista"
  enRegistro "tanda: 3 documentos firmados y enviados" || falla "el registro no dice que se enviaron"
  [ "$fallas" -eq "$antes" ] || detalle
}

# ---------------------------------------------------------------------------
caso_reintento() {
  empezar "PIN equivocado, después el correcto" reintento
  antes=$fallas
  servidor
  arrancar "$link"
  w=$(ventana "$kTituloPIN")
  if [ -z "$w" ]; then
    falla "no apareció el panel del PIN"
  else
    altoPrimero=$(alto "$w")
    teclear "$w" type --delay 40 "999999"
    xdotool key Return
    esperarRegistro "PIN incorrecto" 60
    # The prompt comes again with the retry text above the token's: a new panel,
    # taller than the first.
    w2=""
    fin=$((SECONDS + 60))
    while [ -z "$w2" ] && [ "$SECONDS" -lt "$fin" ]; do
      for c in $(xdotool search --onlyvisible --name "^$kTituloPIN\$" 2>/dev/null); do
        [ "$(alto "$c")" -gt "$altoPrimero" ] && w2=$c
      done
      sleep 0.1
    done
    if [ -z "$w2" ]; then
      falla "no volvió el panel del PIN con el texto del reintento"
    else
      capturar "$w2" panel-pin-reintento
      teclear "$w2" type --delay 40 "$kPIN"
      xdotool key Return
    fi
  fi
  terminado 60 || falla "el reintento terminó con el estado $?"
  resumenDelServidor >/dev/null
  grep -q '^3 firmas verificadas' "$caso/resumen.txt" || falla "tras el reintento el servidor no verificó 3 firmas"
  [ "$fallas" -eq "$antes" ] || detalle
}

# ---------------------------------------------------------------------------
caso_falla() {
  empezar "una falla después del login: aviso de error, el servidor cancelado" falla
  antes=$fallas
  servidor
  arrancar SELLOMAR_FALLA_FIRMA=2 "$link"
  w=$(ventana "$kTituloPIN")
  if [ -z "$w" ]; then
    falla "no apareció el panel del PIN"
  else
    teclear "$w" type --delay 40 "$kPIN"
    xdotool key Return
    esperarRegistro "ERROR: " 60
    a=$(otraVentana)
    if [ -z "$a" ]; then
      falla "no apareció el aviso de error"
    else
      capturar "$a" aviso-error
      teclear "$a" key Return
    fi
  fi
  terminado 60 || falla "la falla terminó con el estado $?"
  resumenDelServidor >/dev/null
  [ "$(palabras CANCEL)" = 3 ] || falla "el servidor no recibió los 3 CANCEL"
  [ "$(palabras BATCH_FAILED)" = 1 ] || falla "el servidor no recibió el BATCH_FAILED"
  grep -q '^no llegaron firmas' "$caso/resumen.txt" || falla "llegaron firmas tras la falla"
  enRegistro "falló la firma de la tanda" || falla "el registro no dice que falló la firma"
  [ "$fallas" -eq "$antes" ] || detalle
}

# ---------------------------------------------------------------------------
caso_token() {
  empezar "sin token, después el token conectado" token
  antes=$fallas
  servidor
  touch "$caso/sin-token"
  arrancar SELLOMAR_AUSENTE="$caso/sin-token" "$link"
  w=$(ventana "$kTituloToken")
  if [ -z "$w" ]; then
    falla "no apareció el panel «Conectá el token…»"
  else
    capturar "$w" panel-token
    rm -f "$caso/sin-token"
    # The panel's timer sees the token and the PIN prompt follows.
    p=$(ventana "$kTituloPIN")
    if [ -z "$p" ]; then
      falla "tras conectar el token no apareció el panel del PIN"
    else
      [ -z "$(xdotool search --onlyvisible --name "^$kTituloToken\$" 2>/dev/null)" ] ||
        falla "el panel del token quedó a la vista"
      teclear "$p" type --delay 40 "$kPIN"
      xdotool key Return
    fi
  fi
  terminado 60 || falla "la espera del token terminó con el estado $?"
  resumenDelServidor >/dev/null
  grep -q '^3 firmas verificadas' "$caso/resumen.txt" || falla "tras conectar el token no se verificaron 3 firmas"
  [ "$fallas" -eq "$antes" ] || detalle
}

caso_token_cancelado() {
  empezar "sin token y Cancelar" token-cancelado
  antes=$fallas
  servidor
  touch "$caso/sin-token"
  arrancar SELLOMAR_AUSENTE="$caso/sin-token" "$link"
  w=$(ventana "$kTituloToken")
  if [ -z "$w" ]; then
    falla "no apareció el panel «Conectá el token…»"
  else
    teclear "$w" key Escape
    a=$(otraVentana "$w")
    if [ -z "$a" ]; then
      falla "tras Cancelar no apareció el aviso"
    else
      teclear "$a" key Return
    fi
  fi
  terminado 60 || falla "Cancelar en la espera del token terminó con el estado $?"
  # Told nothing, the server would wait on: it is stopped to read its summary.
  kill -TERM "$servidorPid" 2>/dev/null
  resumenDelServidor >/dev/null
  enRegistro "ERROR: token no encontrado" || falla "el registro no dice que no se encontró el token"
  # Before a token, the server is told nothing.
  [ "$(grep -c '"op":"put"' "$caso/diario.jsonl" 2>/dev/null)" = 0 ] ||
    falla "el servidor recibió algo sin token"
  [ "$fallas" -eq "$antes" ] || detalle
}

# ---------------------------------------------------------------------------
# SIGTERM: `segundos` from the signal to the end of the process.
senal() {
  local t0 t1
  t0=$(date +%s.%N)
  kill -TERM "$agentePid"
  terminado "$kLimiteSenal"
  local estado=$?
  t1=$(date +%s.%N)
  segundos=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  echo "terminó $segundos s después de SIGTERM (estado $estado)"
  [ "$estado" -eq 0 ] || falla "tras SIGTERM: estado $estado (124: no terminó en $kLimiteSenal s)"
}

caso_senal_pin() {
  empezar "SIGTERM en el panel del PIN" senal-pin
  antes=$fallas
  servidor
  arrancar "$link"
  w=$(ventana "$kTituloPIN")
  if [ -z "$w" ]; then
    falla "no apareció el panel del PIN"
    terminado 1
  else
    senal
  fi
  resumenDelServidor >/dev/null
  [ "$(palabras CANCEL)" = 3 ] || falla "tras SIGTERM en el PIN el servidor no recibió los 3 CANCEL"
  [ "$(palabras BATCH_CANCEL)" = 1 ] || falla "tras SIGTERM en el PIN no llegó el BATCH_CANCEL"
  enRegistro "señal recibida: SIGTERM — cancelando" || falla "el registro no dice la señal"
  [ "$fallas" -eq "$antes" ] || detalle
}

caso_senal_progreso() {
  empezar "SIGTERM con el panel de progreso" senal-progreso
  antes=$fallas
  servidor
  arrancar SELLOMAR_DEMORA=C_Sign:1500 "$link"
  w=$(ventana "$kTituloPIN")
  if [ -z "$w" ]; then
    falla "no apareció el panel del PIN"
    terminado 1
  else
    teclear "$w" type --delay 40 "$kPIN"
    xdotool key Return
    [ -n "$(ventana "$kTituloProgreso")" ] || falla "no apareció el panel de progreso"
    esperarRegistro "Firmando 2 de 3…" 60
    senal
  fi
  resumenDelServidor >/dev/null
  [ "$(palabras CANCEL)" = 3 ] || falla "tras SIGTERM en el progreso el servidor no recibió los 3 CANCEL"
  [ "$(palabras BATCH_CANCEL)" = 1 ] || falla "tras SIGTERM en el progreso no llegó el BATCH_CANCEL"
  grep -q '^no llegaron firmas' "$caso/resumen.txt" || falla "llegaron firmas tras SIGTERM"
  enRegistro "Firmando 3 de 3…" && falla "se siguió firmando tras SIGTERM"
  [ "$fallas" -eq "$antes" ] || detalle
}

# ---------------------------------------------------------------------------
caso_sin_link() {
  empezar "sin link: la espera del arranque, después el aviso de instalado" sin-link
  antes=$fallas
  arrancar
  a=$(otraVentana)
  if [ -z "$a" ]; then
    falla "no apareció el aviso de instalado"
  else
    visto=$(date +%s.%N)
    # The notice follows the launch wait (2 s on the event loop after launching).
    demora=$(awk -v a="$inicio" -v b="$visto" 'BEGIN { printf "%.2f", b - a }')
    echo "el aviso apareció $demora s después del arranque"
    awk -v d="$demora" 'BEGIN { exit !(d >= 2) }' || falla "el aviso apareció antes de la espera del link ($demora s)"
    # About 3 s here; a wait that ends only at the toolkit's next timer of its
    # own takes 30.
    awk -v d="$demora" 'BEGIN { exit !(d < 20) }' || falla "la espera del link no terminó a tiempo ($demora s)"
    capturar "$a" aviso-instalado
    teclear "$a" key Return
  fi
  terminado 60 || falla "sin link: estado $?"
  enRegistro "kyvfirma://" && falla "sin link el registro habla de un link"
  [ "$fallas" -eq "$antes" ] || detalle
}

# ---------------------------------------------------------------------------
caso_entrega() {
  empezar "un link entregado por el escritorio al programa que espera" entrega
  antes=$fallas
  servidor
  # GNUstep's URL class refuses a link without a path before its query, as
  # the web application writes them, so its workspace cannot carry those: the
  # courier hands over the same link with an empty path, which the program
  # takes as the same link.
  local entregado=${link/batch\?/batch\/?}
  # The courier waits for the program's listener, which launching registers;
  # the program's launch wait then gets the link as the first it receives.
  "$entregarLink" "$(basename "$agente")" "$entregado" 60 >"$caso/entrega.out" 2>"$caso/entrega.err" &
  local courier=$!
  arrancar
  w=$(ventana "$kTituloPIN")
  if [ -z "$w" ]; then
    falla "el link entregado no llevó al panel del PIN"
  else
    teclear "$w" type --delay 40 "$kPIN"
    xdotool key Return
  fi
  wait "$courier" || falla "no se pudo entregar el link: $(cat "$caso/entrega.err")"
  terminado 60 || falla "el link entregado terminó con el estado $?"
  resumenDelServidor >/dev/null
  grep -q '^3 firmas verificadas' "$caso/resumen.txt" || falla "con el link entregado no se verificaron 3 firmas"
  enRegistro "URI recibida: $entregado" || falla "el registro no dice el link entregado"
  [ "$fallas" -eq "$antes" ] || detalle
}

# Every case, or those named in SELLOMAR_CASOS (while working on one).
for c in ${SELLOMAR_CASOS:-tanda reintento falla token token_cancelado senal_pin senal_progreso sin_link entrega}; do
  "caso_${c//-/_}"
done

if [ "$fallas" -ne 0 ]; then
  echo "$fallas fallas"
  exit 1
fi
echo "todo bien (capturas en $capturas)"
