#!/usr/bin/env bash
# Static checks over the utility's sources: clang-format, clang-tidy and
# cppcheck must all stay clean. Needs a configured native build.
set -euo pipefail
cd "$(dirname "$0")/.."

sources=$(ls src/*/*.cpp tools/regulator_simulator/*.cpp | grep -v win32.cpp)
status=0

if ! clang-format --dry-run --Werror src/*/*.cpp src/*/*.h tools/regulator_simulator/*.cpp tools/regulator_simulator/*.h; then status=1; fi

tidy_output=$(clang-tidy -p build/native --quiet $sources 2>/dev/null | grep -E 'warning:|error:' || true)
if [ -n "$tidy_output" ]; then
  echo "$tidy_output"
  status=1
fi

# The Windows layer, checked against MinGW-w64's headers.
if [ -f build/windows/compile_commands.json ]; then
  mingw_cxx=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
  win32_output=$(clang-tidy -p build/windows --quiet --extra-arg=--target=x86_64-w64-mingw32 \
    --extra-arg=-isystem"$mingw_cxx" --extra-arg=-isystem"$mingw_cxx/x86_64-w64-mingw32" \
    --extra-arg=-isystem/usr/x86_64-w64-mingw32/include src/platform/win32.cpp 2>/dev/null |
    grep -E 'warning:|error:' || true)
  if [ -n "$win32_output" ]; then
    echo "$win32_output"
    status=1
  fi
fi

if ! cppcheck --enable=warning,style,performance,portability --std=c++20 --quiet \
  --error-exitcode=1 -I src $sources; then
  status=1
fi

[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
