#!/usr/bin/env bash
# Card round trips: the agent against its floor on the emulated PIV card.
# Runs the agent (the build that loads OpenSC's module alone) and bench/piso
# on one document and on a batch of 50 against the local test server over
# HTTPS, through OpenSC's PIV driver, pcscd and vpcd to tests/tarjeta's card
# (tools/tarjeta.sh; needs root), and prints per case the APDUs the card
# received (from its log, by command), the wall time, and per signature the
# card's own RSA time and the time the card sees between two signatures.
#
#   sudo bash bench/tarjeta.sh [BUILD_DIR] [RUNS]     (default build/normal, 3 runs)
#
# With TARJETA_GUARDAR=DIR the card's log of each case's last run is kept in
# DIR (CASE.agente.log, CASE.piso.log), to compare command by command.
#
# Both sign with the card's 9A key (PIN verified once per session), the only
# key the floor can use: it logs in once and signs, without the login before
# each signature that the 9C key asks for. The agent alone is also run on the
# 9C key (a card holding only the signature key) to show that cost.
set -euo pipefail
export LC_ALL=C
unset XDG_STATE_HOME
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/normal}")
runs=${2:-3}
if [[ $(id -u) -ne 0 ]]; then
  echo "bench/tarjeta.sh: hace falta root (tools/tarjeta.sh)" >&2
  exit 2
fi
cmake --build "$build" --target sellomar_tarjeta tarjeta_piv servidor_prueba en_terminal piso >/dev/null

agente="$build/tests/tarjeta/sellomar_tarjeta"
piso="$build/bench/piso"
servidor="$build/tools/servidor/servidor_prueba"
ca="$build/testca/ca.pem"
opensc=$(grep -m1 '^SELLOMAR_OPENSC_MODULE:' "$build/CMakeCache.txt" | cut -d= -f2)
pin=123456
export TARJETA_PIV="$build/tests/tarjeta/tarjeta_piv"

work=$(mktemp -d /tmp/bench-tarjeta.XXXXXX)
pila="$work/pila"
pid_servidor=""
limpiar() {
  [[ -n "$pid_servidor" ]] && kill "$pid_servidor" 2>/dev/null || true
  bash tools/tarjeta.sh detener "$pila" 2>/dev/null || true
  rm -rf "$work"
}
trap limpiar EXIT
bash tools/tarjeta.sh claves "$work" >/dev/null
c="$work/claves"
solo9a=(--clave-9a "$c/9a.key" --cert-9a "$c/9a.pem" --pin "$pin")
solo9c=(--clave-9c "$c/9c.key" --cert-9c "$c/9c.pem" --pin "$pin")
bash tools/tarjeta.sh iniciar "$pila" "${solo9a[@]}" >/dev/null
export PCSCLITE_CSOCK_NAME="$pila/run/pcscd.comm"
mkdir -p "$work/home" "$work/res"

# servidor DOCS MODE: starts the test server on the documents, sets $link.
servidor() {
  : >"$work/srv.out"
  "$servidor" --dir "$1" "$2" --pendientes 0 --tls --cert "$build/testca/servidor.pem" \
    --clave "$build/testca/servidor.key" --salir-tras-firmas >"$work/srv.out" 2>/dev/null &
  pid_servidor=$!
  for _ in $(seq 200); do grep -q '^kyvfirma://' "$work/srv.out" && break; sleep 0.01; done
  link=$(grep -m1 '^kyvfirma://' "$work/srv.out")
}

fin_servidor() {  # LABEL
  if ! wait "$pid_servidor" || ! grep -q 'verificad' "$work/srv.out"; then
    pid_servidor=""
    echo "$1: el servidor no verificó las firmas" >&2
    cat "$work/srv.out" >&2
    exit 1
  fi
  pid_servidor=""
}

# correr LABEL MODE WHO: one run; appends "ms apdus" to res/LABEL.WHO and keeps
# the card's log of the run.
correr() {
  servidor "$work/docs" "$2"
  : >"$pila/apdus.log"
  local t0 t1
  t0=$EPOCHREALTIME
  if [[ $3 == agente ]]; then
    "$build/tools/en_terminal" --responder "PIN del token: " "$pin" -- \
      env -u DISPLAY -u WAYLAND_DISPLAY SELLOMAR_TERMINAL=1 HOME="$work/home" \
      XDG_STATE_HOME="$work/estado" "$agente" "$link" >/dev/null
  else
    "$build/tools/en_terminal" --responder "PIN del token: " "$pin" -- \
      "$piso" --modulo "$opensc" --ca "$ca" "$link" >/dev/null
  fi
  t1=$EPOCHREALTIME
  fin_servidor "$1.$3"
  local us=$((10#${t1/./} - 10#${t0/./}))
  grep -v '^#' "$pila/apdus.log" >"$work/res/$1.$3.log" || true
  echo "$((us / 1000)) $(wc -l <"$work/res/$1.$3.log")" >>"$work/res/$1.$3"
}

docs() {  # N
  rm -rf "$work/docs" && mkdir -p "$work/docs"
  for i in $(seq "$1"); do printf 'documento %03d\n' "$i" >"$work/docs/d$i.txt"; done
}

medir() {  # LABEL N MODE WHO...
  local nombre=$1 n=$2 modo=$3
  shift 3
  docs "$n"
  for quien in "$@"; do correr calentar "$modo" "$quien"; done
  for _ in $(seq "$runs"); do
    for quien in "$@"; do correr "$nombre" "$modo" "$quien"; done
  done
}

medir documento 1 --firma agente piso
medir tanda-50 50 --tanda agente piso
bash tools/tarjeta.sh tarjeta "$pila" "${solo9c[@]}"
medir documento-9c 1 --firma agente
medir tanda-50-9c 50 --tanda agente

if [[ -n "${TARJETA_GUARDAR:-}" ]]; then
  mkdir -p "$TARJETA_GUARDAR"
  cp "$work"/res/*.log "$TARJETA_GUARDAR"/
fi

# ---- the table
mediana() {  # FILE COLUMN
  cut -d' ' -f"$2" "$1" | sort -g | awk '{v[NR]=$1} END {print NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}
por_clase() {  # LOG -> "SELECT n, GET-DATA n, ..." of the last run
  awk '{print $2}' "$1" | sort | uniq -c | sort -rn | awk '{printf "%s%s %d", (NR>1?", ":""), $2, $1}'
}
echo
echo "$(uname -srm), $(nproc) CPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "OpenSC $(dpkg-query -W -f='${Version}' opensc-pkcs11 2>/dev/null), pcscd $(dpkg-query -W -f='${Version}' pcscd 2>/dev/null); $runs corridas por caso (más una de calentamiento); medianas"
printf '%-14s | %-6s | %5s | %8s | %s\n' caso quién APDUs "ms" "APDUs por comando (última corrida)"
for caso in documento tanda-50 documento-9c tanda-50-9c; do
  for quien in agente piso; do
    [[ -f "$work/res/$caso.$quien" ]] || continue
    printf '%-14s | %-6s | %5s | %8s | %s\n' "$caso" "$quien" "$(mediana "$work/res/$caso.$quien" 2)" \
      "$(mediana "$work/res/$caso.$quien" 1)" "$(por_clase "$work/res/$caso.$quien.log")"
  done
done
# Per signature, from the card's log of the batches: its RSA time, and the
# time between the starts of two signatures' last GENERAL AUTHENTICATE.
for caso in tanda-50 tanda-50-9c; do
  for quien in agente piso; do
    l="$work/res/$caso.$quien.log"
    [[ -f "$l" ]] || continue
    awk -v caso="$caso" -v quien="$quien" '
      / GENERAL-AUTHENTICATE 00/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^rsa=/) { r = substr($i, 5); sub(/ms/, "", r); rsa += r; n++ }
        if (prev != "") { gap += $1 - prev; g++ }
        prev = $1
      }
      END { if (n) printf "%s, %s: RSA de la tarjeta %.2f ms por firma; entre firmas (vista de la tarjeta) %.2f ms\n", caso, quien, rsa / n, g ? gap / g : 0 }' "$l"
  done
done
for quien in agente piso; do
  [[ -f "$work/res/tanda-50.$quien" ]] || continue
  awk -v q="$quien" -v a="$(mediana "$work/res/documento.$quien" 1)" -v b="$(mediana "$work/res/tanda-50.$quien" 1)" \
    'BEGIN { printf "%s: cada documento más (de 1 a 50, pared) %.2f ms\n", q, (b - a) / 49 }'
done
awk -v a="$(mediana "$work/res/documento-9c.agente" 1)" -v b="$(mediana "$work/res/tanda-50-9c.agente" 1)" \
  'BEGIN { printf "agente con 9C: cada documento más (de 1 a 50, pared) %.2f ms\n", (b - a) / 49 }'
