#!/usr/bin/env bash
# Static checks over the utility's sources: clang-format, clang-tidy and
# cppcheck must all stay clean. Needs a configured native build.
set -euo pipefail
cd "$(dirname "$0")/.."

sources=$(ls src/*/*.cpp | grep -v win32.cpp)
status=0

if ! clang-format --dry-run --Werror src/*/*.cpp src/*/*.h; then status=1; fi

tidy_output=$(clang-tidy -p build/native --quiet $sources 2>/dev/null | grep -E 'warning:|error:' || true)
if [ -n "$tidy_output" ]; then
  echo "$tidy_output"
  status=1
fi

if ! cppcheck --enable=warning,style,performance,portability --std=c++20 --quiet \
  --error-exitcode=1 -I src $sources; then
  status=1
fi

[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
