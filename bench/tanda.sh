#!/usr/bin/env bash
# Whole-process cost of the real agent signing a batch: wall time and peak
# memory of `sellomar` (/usr/bin/time) for batches of 1, 10 and 50 documents,
# over HTTPS against the local test server, on a SoftHSM token.
#
#   bash bench/tanda.sh [BUILD_DIR] [RUNS]     (default build/normal, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/normal}")
runs=${2:-5}
cmake --build "$build" --target sellomar_de_prueba servidor_prueba en_terminal >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
eval "$(bash tools/provisionar_token.sh "$work/token")"
export SOFTHSM2_CONF

for n in 1 10 50; do
  rm -rf "$work/docs" && mkdir -p "$work/docs" "$work/home"
  for i in $(seq "$n"); do echo "documento $i" >"$work/docs/d$i.txt"; done
  for r in $(seq "$runs"); do
    # Emptied before the server starts, so that the loop below cannot read the
    # previous run's link before the background job's redirection empties it.
    : >"$work/link"
    "$build/tools/servidor/servidor_prueba" --dir "$work/docs" --tanda --pendientes 1 \
      --tls --cert "$build/testca/servidor.pem" --clave "$build/testca/servidor.key" \
      --salir-tras-firmas >"$work/link" 2>/dev/null &
    servidor=$!
    for _ in $(seq 100); do grep -q '^kyvfirma://' "$work/link" && break; sleep 0.05; done
    link=$(grep -m1 '^kyvfirma://' "$work/link")
    "$build/tools/en_terminal" --responder "PIN del token: " 123456 -- \
      env HOME="$work/home" /usr/bin/time -f "MEDIDA %e %M" -o "$work/medida" \
      "$build/tests/app/sellomar_de_prueba" "$link" >/dev/null
    wait "$servidor" || { echo "el servidor no verificó las firmas" >&2; exit 1; }
    read -r _ segundos kib <"$work/medida"
    echo "tanda de $n: ${segundos} s, ${kib} KiB máximos (corrida $r)"
  done
done
