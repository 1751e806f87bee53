#!/usr/bin/env bash
# Builds every preset and runs every test: the native build, the same
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the Windows
# build under Wine, the release packages (reproducible, installable, their
# programs running), and the fuzz targets (the reply reader, the command
# file) for a bounded time each.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh

jobs=$(nproc)
for preset in native native-asan windows; do
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

echo "=== build: fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

status=0
for preset in native native-asan windows; do
  echo "=== test: $preset"
  ctest --preset "$preset" -j "$((jobs > 8 ? jobs : 8))" || status=1
done
echo "=== test: release"
bash tests/release/run.sh || status=1
echo "=== test: fuzz"
ctest --preset fuzz || status=1
echo "=== lint"
bash scripts/lint.sh || status=1

exit "$status"
