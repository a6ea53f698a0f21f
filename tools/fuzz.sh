#!/usr/bin/env bash
# Builds the fuzz preset (clang 19, libFuzzer, ASan + UBSan, the project's
# libraries instrumented) and runs every fuzz target in turn for a while,
# starting from its saved corpus. Fails on any finding: a crash, a sanitizer
# report, a leak, an input slower than 10 s or a run past 2 GB.
#
#   tools/fuzz.sh [SEGUNDOS] [OBJETIVO...]
#
# SEGUNDOS per target, 60 by default (CI); a longer campaign is the same
# command with more, e.g. `tools/fuzz.sh 3600`. OBJETIVO names targets
# (parse_link, url_curl...); all of them by default.
#
# New interesting inputs collect in build/fuzz/trabajo/<objetivo>/ across runs.
# A finding is copied into fuzz/corpus/<objetivo>/ as hallazgo-<hash>: once
# the fault is mended it stays there, and the plain build replays it as a test
# (ctest -R fuzz). The figures of the run are in build/fuzz/resumen.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

segundos=${1:-60}
shift || true
if ! [[ "$segundos" =~ ^[0-9]+$ ]] || [ "$segundos" -lt 1 ]; then
  echo "uso: tools/fuzz.sh [SEGUNDOS] [OBJETIVO...]" >&2
  exit 2
fi

objetivos=("$@")
if [ ${#objetivos[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do objetivos+=("$(basename "$d")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

salida=build/fuzz
resumen=$salida/resumen.txt
printf '%-22s %12s %8s %10s %6s %8s %s\n' objetivo ejecuciones segundos "ejec/s" cob "rss MB" hallazgos \
  > "$resumen"
fallas=0
for o in "${objetivos[@]}"; do
  binario=$salida/fuzz/fuzz_$o
  if [ ! -x "$binario" ]; then
    echo "no existe el objetivo $o" >&2
    exit 2
  fi
  trabajo=$salida/trabajo/$o
  hallazgos=$salida/hallazgos/$o
  rm -rf "$hallazgos"
  mkdir -p "$trabajo" "$hallazgos"
  registro=$salida/registro-$o.txt
  echo "== $o: ${segundos} s"
  estado=0
  "$binario" -max_total_time="$segundos" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$hallazgos/" "$trabajo" "fuzz/corpus/$o" >"$registro" 2>&1 || estado=$?
  ejecuciones=$(sed -n 's/^stat::number_of_executed_units: *//p' "$registro" | tail -1)
  por_segundo=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$registro" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$registro" | tail -1)
  cobertura=$(grep -o 'cov: [0-9]*' "$registro" | tail -1 | cut -d' ' -f2)
  tiempo=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$registro" | tail -1)
  n=0
  for h in "$hallazgos"/*; do
    [ -f "$h" ] || continue
    n=$((n + 1))
    destino=fuzz/corpus/$o/hallazgo-$(sha1sum "$h" | cut -c1-16)
    cp "$h" "$destino"
    echo "HALLAZGO en $o: $h (copiado a $destino)" >&2
  done
  if [ "$estado" -ne 0 ] || [ "$n" -gt 0 ]; then
    fallas=$((fallas + 1))
    [ "$n" -gt 0 ] || n="falla (estado $estado)"
    tail -40 "$registro" >&2
  fi
  printf '%-22s %12s %8s %10s %6s %8s %s\n' "$o" "${ejecuciones:-?}" "${tiempo:-?}" \
    "${por_segundo:-?}" "${cobertura:-?}" "${rss:-?}" "$n" | tee -a "$resumen"
done
echo
cat "$resumen"
if [ "$fallas" -gt 0 ]; then
  echo "fuzzing: $fallas objetivo(s) con hallazgos" >&2
  exit 1
fi
