#!/usr/bin/env bash
# Sets up and runs every test: the normal build and the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/instalar_dependencias.sh pruebas
presets=("${@:-normal asan}")
for preset in ${presets[@]}; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
