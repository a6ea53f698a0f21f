#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-19) on every source file of src/ with the
# checks of .clang-tidy (bug-finding checks and the naming rule of the README's
# "Conventions"), then makes sure that no two function names of one namespace
# differ only by case; any finding fails. The default clang 14 cannot parse the
# standard library's std::expected, so version 19 is required.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=${CLANG_TIDY:-clang-tidy-19}
dir=build/tidy
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSELLOMAR_TESTS=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
estado=0
find src -name '*.cpp' -print0 | sort -z |
  xargs -0 -P "$(nproc)" -n 4 "$tidy" -p "$dir" --quiet 2>/dev/null | tee "$dir/hallazgos.txt" || estado=$?
# Two functions or methods of one namespace (its classes included) never differ
# only by letter case: clang-tidy judges each name alone, ctags lists them all.
ctags -R --languages=C++,C --kinds-C++=fp --kinds-C=fp -x --_xformat='%N|%s|%F' src |
  awk -F'|' '$1 !~ /^(~|operator|__anon)/ {
    n = split($2, p, "::"); ns = ""
    for (i = 1; i <= n; i++) { if (p[i] ~ /^__anon/) continue; if (p[i] ~ /^[A-Z]/) break; ns = ns "::" p[i] }
    if (ns == "") ns = "::"
    clave = ns "|" tolower($1)
    if (!((clave, $1) in visto)) { visto[clave, $1] = 1; nombres[clave] = nombres[clave] " " $1 " (" $3 ")"; n2[clave]++ }
  }
  END { for (k in n2) if (n2[k] > 1) { split(k, q, "|"); print "espacio de nombres " q[1] ": warning: nombres que difieren solo en mayúsculas:" nombres[k] } }' |
  sort | tee -a "$dir/hallazgos.txt"
# A folder's interno/ headers belong to that folder: no file outside
# src/<folder>/ includes <folder>/interno/ (tests and tools reach them through
# the folder's *_interno target, by the header's bare name).
{ grep -rnE --include='*.c' --include='*.cpp' --include='*.h' --include='*.mm' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]*interno/' src tests fuzz bench tools || true; } |
  awk -F: '{
    ruta = $1; inc = $0; sub(/^[^:]*:[^:]*:/, "", inc)
    match(inc, /[<"][^">]*interno\//); camino = substr(inc, RSTART + 1, RLENGTH - 1)
    sub(/interno\/$/, "", camino); n = split(camino, p, "/"); carpeta = (n >= 2) ? p[n - 1] : ""
    if (carpeta == "" || carpeta == ".." || index(ruta, "src/" carpeta "/") != 1)
      print $1 ":" $2 ": warning: incluye un interno/ de otra carpeta: " inc
  }' | tee -a "$dir/hallazgos.txt"
if [ "$estado" -ne 0 ] || grep -q -E '(warning|error):' "$dir/hallazgos.txt"; then
  echo "clang-tidy: hay hallazgos (ver $dir/hallazgos.txt)" >&2
  exit 1
fi
echo "clang-tidy: sin hallazgos"
