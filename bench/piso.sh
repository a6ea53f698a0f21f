#!/usr/bin/env bash
# The agent against its floor. In one alternating series (agent, floor, agent,
# floor, ...) runs the real program (the test build, which trusts the test CA)
# and bench/piso.cpp on one document and on batches of 1, 10 and 50 against
# the local test server over HTTPS, and prints per case the median, minimum
# and maximum wall time, the agent/floor ratio and the peak memory. Then it
# times as whole processes `--version` against /bin/true and a link refused by
# the host list, and, when the GTK module is built beside the program and Xvfb
# is installed, launch to the PIN dialog being mapped against bench/gtk_minimo.c.
#
#   bash bench/piso.sh [BUILD_DIR] [RUNS]     (default build/normal, 9 runs)
#
# How it is fair: the test server has the digests ready at the first get after
# the certificate (--pendientes 0), so neither side waits; both run in a
# pseudo-terminal (tools/en_terminal) that types the PIN as soon as
# "PIN del token: " appears (the floor asks it on the terminal too), the agent
# with no display and SELLOMAR_TERMINAL=1, so that it uses its terminal
# stand-in. Wall time is taken by bash
# ($EPOCHREALTIME) right around the measured process, peak memory by
# /usr/bin/time (%M, the process's maximum resident set). The server counts
# the TCP connections (one TLS handshake each) per endpoint host of each run.
set -euo pipefail
export LC_ALL=C
# The agent's log goes below the run's own home folder.
unset XDG_STATE_HOME
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/normal}")
runs=${2:-9}
cmake --build "$build" --target sellomar_de_prueba servidor_prueba en_terminal piso >/dev/null

agente="$build/tests/app/sellomar_de_prueba"
piso="$build/bench/piso"
servidor="$build/tools/servidor/servidor_prueba"
ca="$build/testca/ca.pem"
modulo="${SELLOMAR_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}"
pin=123456

work=$(mktemp -d)
pid_servidor=""
limpiar() {
  [[ -n "$pid_servidor" ]] && kill "$pid_servidor" 2>/dev/null || true
  rm -rf "$work"
}
trap limpiar EXIT
eval "$(bash tools/provisionar_token.sh "$work/token")"
export SOFTHSM2_CONF
mkdir -p "$work/home" "$work/res"

# Runs "$@" with its standard output thrown away and appends "wall-ms KiB
# status cpu-ms" to the file $1 (cpu: user + system of the children, which are
# /usr/bin/time and the program).
medir='f=$1; shift
t0=$EPOCHREALTIME
/usr/bin/time -f %M -o "$f.rss" "$@" >/dev/null 2>>"$f.err"; rc=$?
t1=$EPOCHREALTIME
us=$((10#${t1/./} - 10#${t0/./}))
times >"$f.cpu"
cpu=0; for x in $(tail -n1 "$f.cpu"); do s=${x#*m}; s=${s%s}; cpu=$((cpu + 60000 * ${x%%m*} + 10#${s/./})); done
printf "%d.%03d %s %d %d\n" $((us / 1000)) $((us % 1000)) "$(tail -n1 "$f.rss")" "$rc" "$cpu" >>"$f"'

# servidor DOCS MODE [OPTIONS]: starts the test server on the documents, sets $link.
servidor() {
  # Emptied here, not by the background job's redirection, which may happen
  # after the loop below has already read the previous run's link.
  : >"$work/srv.out"
  "$servidor" --dir "$1" "$2" "${@:3}" --pendientes 0 --tls --cert "$build/testca/servidor.pem" \
    --clave "$build/testca/servidor.key" --salir-tras-firmas >"$work/srv.out" 2>/dev/null &
  pid_servidor=$!
  for _ in $(seq 200); do grep -q '^kyvfirma://' "$work/srv.out" && break; sleep 0.01; done
  link=$(grep -m1 '^kyvfirma://' "$work/srv.out")
}

# fin_servidor LABEL: waits for the server, checks that it verified every
# signature, and keeps its connection count per host.
fin_servidor() {
  if ! wait "$pid_servidor"; then
    pid_servidor=""
    echo "$1: el servidor no verificó las firmas" >&2
    cat "$work/srv.out" >&2
    exit 1
  fi
  pid_servidor=""
  grep -q 'verificad' "$work/srv.out" || { echo "$1: no llegaron firmas" >&2; cat "$work/srv.out" >&2; exit 1; }
  grep '^conexiones con ' "$work/srv.out" | sed 's/^conexiones con [^:]*:[0-9]*: //' >>"$work/res/$1.tls"
}

correr_agente() {  # LABEL MODE [SERVER OPTIONS]
  servidor "$work/docs" "${@:2}"
  "$build/tools/en_terminal" --responder "PIN del token: " "$pin" -- \
    env -u DISPLAY -u WAYLAND_DISPLAY SELLOMAR_TERMINAL=1 HOME="$work/home" XDG_STATE_HOME="$work/estado" \
    bash -c "$medir" _ "$work/res/$1.agente" "$agente" "$link" >/dev/null
  fin_servidor "$1.agente"
}

correr_piso() {  # LABEL MODE [SERVER OPTIONS]
  servidor "$work/docs" "${@:2}"
  "$build/tools/en_terminal" --responder "PIN del token: " "$pin" -- \
    bash -c "$medir" _ "$work/res/$1.piso" "$piso" --modulo "$modulo" --ca "$ca" "$link" >/dev/null
  fin_servidor "$1.piso"
}

casos=("documento:1:--firma" "tanda-1:1:--tanda" "tanda-10:10:--tanda" "tanda-50:50:--tanda")
for caso in "${casos[@]}"; do
  IFS=: read -r nombre n modo <<<"$caso"
  rm -rf "$work/docs" && mkdir -p "$work/docs"
  for i in $(seq "$n"); do printf 'documento %03d\n' "$i" >"$work/docs/d$i.txt"; done
  # One pair not counted: caches warm for both.
  correr_agente "calentar" "$modo"
  correr_piso "calentar" "$modo"
  for _ in $(seq "$runs"); do
    correr_agente "$nombre" "$modo"
    correr_piso "$nombre" "$modo"
  done
done

# The largest answer accepted: one document whose envelope answer is just
# under 50 MiB (52,428,800 bytes is the limit). Fewer runs: memory is the point.
sobre=52428000
rm -rf "$work/docs" && mkdir -p "$work/docs" && echo "documento" >"$work/docs/d.txt"
for _ in $(seq $(((runs + 1) / 2))); do
  correr_agente "sobre-50MiB" --firma --sobre-de "$sobre"
  correr_piso "sobre-50MiB" --firma --sobre-de "$sobre"
done

# Whole processes: --version and a refused link against /bin/true.
rechazado='kyvfirma://sign?fileid=abc&id=def&rtservlet=https%3A%2F%2Fajeno.example%2Frt&stservlet=https%3A%2F%2Fajeno.example%2Fst'
bash -c "$medir" _ "$work/res/calentar.x" "$agente" --version
for _ in $(seq "$runs"); do
  bash -c "$medir" _ "$work/res/version.agente" "$agente" --version
  bash -c "$medir" _ "$work/res/version.piso" /bin/true
  HOME="$work/home" XDG_STATE_HOME="$work/estado" setsid bash -c "$medir" _ "$work/res/rechazado.agente" "$agente" "$rechazado" </dev/null
  bash -c "$medir" _ "$work/res/rechazado.piso" /bin/true
done
grep -q 'ERROR: URI inválida' "$work/estado/sellomar/sellomar.log" ||
  { echo "el link ajeno no fue rechazado" >&2; exit 1; }

# The desktop path: the program loads its GTK module for the PIN dialog.
escritorio=no
if [[ -e "$(dirname "$agente")/libsellomar_gtk.so" ]] && command -v Xvfb >/dev/null &&
  cmake --build "$build" --target gtk_minimo esperar_mapa >/dev/null 2>&1; then
  escritorio=si
  pantalla=:$((90 + RANDOM % 100))
  # -noreset: no starting over between runs, when the last client leaves.
  Xvfb "$pantalla" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pid_xvfb=$!
  trap 'kill $pid_xvfb 2>/dev/null; limpiar' EXIT
  for _ in $(seq 100); do xdpyinfo -display "$pantalla" >/dev/null 2>&1 && break; sleep 0.05; done
  rm -rf "$work/docs" && mkdir -p "$work/docs" && echo "documento" >"$work/docs/d.txt"
  for r in $(seq 0 "$runs"); do
    servidor "$work/docs" --tanda
    ms=$(DISPLAY=$pantalla HOME="$work/home" XDG_STATE_HOME="$work/estado" "$build/bench/esperar_mapa" -- "$agente" "$link")
    [[ $r -gt 0 ]] && echo "$ms 0 0 0" >>"$work/res/dialogo.agente"
    kill "$pid_servidor" 2>/dev/null; wait "$pid_servidor" 2>/dev/null || true; pid_servidor=""
    ms=$(DISPLAY=$pantalla "$build/bench/esperar_mapa" -- "$build/bench/gtk_minimo" Sellomar)
    [[ $r -gt 0 ]] && echo "$ms 0 0 0" >>"$work/res/dialogo.piso"
  done
fi

# ---- the table
estad() {  # FILE COLUMN -> "median min max"
  cut -d' ' -f"$2" "$1" | sort -g | awk '{v[NR]=$1} END {
    m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%s %s %s", m, v[1], v[NR]}'
}
cociente() {  # A B -> median of the pairwise ratios A/B
  paste -d' ' <(cut -d' ' -f1 "$1") <(cut -d' ' -f1 "$2") | awk '{print $1/$2}' | sort -g |
    awk '{v[NR]=$1} END {printf "%.2f", NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}
echo
echo "$(uname -srm), $(nproc) CPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "$runs corridas alternadas por caso (más una de calentamiento); tiempos en ms, memoria en KiB"
echo "CPU: usuario + sistema del proceso medido (medianas); RSS: máximo residente (medianas)"
echo "PIN: tipeado por tools/en_terminal en una pseudo-terminal apenas aparece \"PIN del token: \" (agente y piso)"
printf '%-12s | %-24s | %-24s | %-8s | %-8s | %-13s | %-15s | %s\n' caso "agente mediana (mín–máx)" \
  "piso mediana (mín–máx)" "cociente" "por par" "CPU agente/piso" "RSS agente/piso" \
  "conexiones TLS por host"
casos_tabla=(documento tanda-1 tanda-10 tanda-50 sobre-50MiB version rechazado)
[[ $escritorio == si ]] && casos_tabla+=(dialogo)
for c in "${casos_tabla[@]}"; do
  a="$work/res/$c.agente"; p="$work/res/$c.piso"
  read -r am amin amax <<<"$(estad "$a" 1)"
  read -r pm pmin pmax <<<"$(estad "$p" 1)"
  read -r ar _ _ <<<"$(estad "$a" 2)"
  read -r pr _ _ <<<"$(estad "$p" 2)"
  read -r ac _ _ <<<"$(estad "$a" 4)"
  read -r pc _ _ <<<"$(estad "$p" 4)"
  tls="-"
  [[ -f "$work/res/$c.agente.tls" ]] &&
    tls="agente $(sort -u "$work/res/$c.agente.tls" | paste -sd,) / piso $(sort -u "$work/res/$c.piso.tls" | paste -sd,)"
  printf '%-12s | %7.1f (%6.1f–%6.1f) | %7.1f (%6.1f–%6.1f) | %8.2f | %8s | %13s | %15s | %s\n' \
    "$c" "$am" "$amin" "$amax" "$pm" "$pmin" "$pmax" "$(awk "BEGIN{print $am/$pm}")" \
    "$(cociente "$a" "$p")" "$ac/$pc" "$ar/$pr" "$tls"
done
[[ $escritorio == si ]] || echo "(sin camino de escritorio: falta el módulo GTK junto al programa o Xvfb)"
# Growth with n, from the batches of 10 and 50.
read -r a10 _ _ <<<"$(estad "$work/res/tanda-10.agente" 1)"
read -r a50 _ _ <<<"$(estad "$work/res/tanda-50.agente" 1)"
read -r p10 _ _ <<<"$(estad "$work/res/tanda-10.piso" 1)"
read -r p50 _ _ <<<"$(estad "$work/res/tanda-50.piso" 1)"
awk -v a10="$a10" -v a50="$a50" -v p10="$p10" -v p50="$p50" 'BEGIN {
  printf "cada documento más (de 10 a 50): agente %.2f ms, piso %.2f ms (cociente %.2f)\n",
    (a50-a10)/40, (p50-p10)/40, (a50-a10)/(p50-p10) }'
read -r ar _ _ <<<"$(estad "$work/res/sobre-50MiB.agente" 2)"
read -r pr _ _ <<<"$(estad "$work/res/sobre-50MiB.piso" 2)"
awk -v a="$ar" -v p="$pr" -v s="$sobre" 'BEGIN {
  printf "respuesta de %d bytes: pico del agente %.2f × su tamaño, del piso %.2f ×\n", s, a*1024/s, p*1024/s }'
