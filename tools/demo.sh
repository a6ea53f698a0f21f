#!/usr/bin/env bash
# The agent's real job on this machine: a SoftHSM token with a test
# certificate, the local test server with a few sample documents, and the real
# sellomar binary on a batch link. You type the PIN (123456) at the prompt.
#
#   bash tools/demo.sh                 # interactive
#   bash tools/demo.sh --desatendido   # types the PIN itself (CI)
set -euo pipefail
cd "$(dirname "$0")/.."
desatendido=0
[ "${1:-}" = "--desatendido" ] && desatendido=1

bash tools/instalar_dependencias.sh demo

build=build/demo
softhsm=/usr/lib/softhsm/libsofthsm2.so
# A build whose driver list is SoftHSM's module (the token of this demo), with
# the test server and without the tests.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSELLOMAR_DRIVERS="$softhsm" -DSELLOMAR_TESTS=OFF -DSELLOMAR_DEMO=ON >/dev/null
cmake --build "$build" --target sellomar servidor_prueba en_terminal

corrida=$(realpath -m "$build/corrida")
rm -rf "$corrida"
mkdir -p "$corrida/docs" "$corrida/home" "$corrida/estado"
eval "$(bash tools/provisionar_token.sh "$corrida/token")"
export SOFTHSM2_CONF

for i in 1 2 3; do
  printf 'Resolución municipal N° %d/2026\nSe aprueba lo actuado.\n' "$i" >"$corrida/docs/resolucion-$i.txt"
done

"$build/tools/servidor/servidor_prueba" --dir "$corrida/docs" --tanda \
  --diario "$corrida/diario.jsonl" --resumen "$corrida/resumen.txt" \
  --salir-tras-firmas >"$corrida/servidor.out" 2>"$corrida/servidor.err" &
servidor=$!
trap 'kill $servidor 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^kyvfirma://' "$corrida/servidor.out" 2>/dev/null && break
  sleep 0.1
done
link=$(grep -m1 '^kyvfirma://' "$corrida/servidor.out")
echo "Servidor de prueba listo. Link de la tanda:"
echo "  $link"
echo

agente=(env HOME="$corrida/home" XDG_STATE_HOME="$corrida/estado" "$build/src/app/sellomar" "$link")
if [ "$desatendido" -eq 1 ]; then
  "$build/tools/en_terminal" --responder "PIN del token: " 123456 -- \
    "${agente[@]}"
else
  echo "El PIN del token de prueba es 123456."
  "${agente[@]}"
fi

wait "$servidor" || true
trap - EXIT
echo
echo "== Log del agente =="
cat "$corrida/estado/sellomar/sellomar.log"
echo
echo "== Lo que verificó el servidor =="
cat "$corrida/resumen.txt"
grep -q "verificad" "$corrida/resumen.txt"
