#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-19) on every source file of src/ with the
# checks of .clang-tidy; any finding fails. The default clang 14 cannot parse
# the standard library's std::expected, so version 19 is required.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=${CLANG_TIDY:-clang-tidy-19}
dir=build/tidy
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSELLOMAR_TESTS=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
find src -name '*.cpp' -print0 | sort -z |
  xargs -0 -P "$(nproc)" -n 4 "$tidy" -p "$dir" --quiet 2>/dev/null | tee "$dir/hallazgos.txt"
if grep -q -E '(warning|error):' "$dir/hallazgos.txt"; then
  echo "clang-tidy: hay hallazgos (ver $dir/hallazgos.txt)" >&2
  exit 1
fi
echo "clang-tidy: sin hallazgos"
