#!/usr/bin/env bash
# Static checks: clang-format, clang-tidy and cppcheck over the C++ of the
# utility, its tests and its tools, pyflakes over all Python and shellcheck
# over all shell scripts must all stay clean. Needs the
# native build configured; the Windows layer is checked when the windows
# build is configured, the fuzz targets when the fuzz build is.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0

mapfile -t formatted < <(git ls-files '*.cpp' '*.h' '*.c')
if ! clang-format --dry-run --Werror "${formatted[@]}"; then status=1; fi

# Every source that the native build compiles, but the Windows layer and
# Darwin's own calls, whose headers this system lacks.
mapfile -t native_sources < <(git ls-files 'src/*.cpp' 'tests/unit/*.cpp' 'tests/support/*.cpp' \
  'tests/posix/*.cpp' 'tools/*.cpp' 'tools/*.c' |
  grep -v -e win32.cpp -e 'src/platform/win32_' -e 'src/platform/posix_darwin.cpp')

# clang-tidy over files, one process per file, as many at once as there
# are processors.
tidy() {
  local database=$1
  shift
  local output
  output=$(printf '%s\0' "$@" |
    xargs -0 -n 1 -P "$(nproc)" clang-tidy --quiet -p "$database" 2>/dev/null |
    grep -E 'warning:|error:' || true)
  if [ -n "$output" ]; then
    echo "$output"
    status=1
  fi
}

tidy build/native "${native_sources[@]}"

if [ -f build/fuzz/compile_commands.json ]; then
  mapfile -t fuzz_sources < <(git ls-files 'tests/fuzz/*.cpp')
  tidy build/fuzz "${fuzz_sources[@]}"
fi

# The Windows layer, checked against MinGW-w64's own headers: the folders
# that its compiler searches, asked of the compiler itself.
mingw_cxx=x86_64-w64-mingw32-g++-posix
if [ -f build/windows/compile_commands.json ] && command -v "$mingw_cxx" >/dev/null; then
  include_arguments=()
  while read -r folder; do
    include_arguments+=("--extra-arg=-isystem$folder")
  done < <("$mingw_cxx" -x c++ -E -v - </dev/null 2>&1 |
    sed -n '/^#include <...> search starts here:/,/^End of search list./p' | sed -n 's/^ //p' |
    grep -v -E '/lib/gcc/[^/]+/[^/]+/include(-fixed)?$')
  # (clang brings its own compiler headers in place of gcc's.)
  clang-tidy --quiet -p build/windows --extra-arg=--target=x86_64-w64-mingw32 \
    "${include_arguments[@]}" src/platform/win32_*.cpp 2>/dev/null | grep -E 'warning:|error:' &&
    status=1
fi

if ! cppcheck --enable=warning,style,performance,portability --std=c++20 --quiet \
  --library=googletest --suppress='useStlAlgorithm:tests/*' --inline-suppr --error-exitcode=1 -I src -I tests/support \
  "${native_sources[@]}"; then
  status=1
fi

# The repository's files, tracked or new (not those that .gitignore names,
# such as the build folders).
python_files=()
shell_scripts=()
while IFS= read -r file; do
  [ -f "$file" ] || continue
  case "$file" in
    *.py) python_files+=("$file") ;;
    *.sh) shell_scripts+=("$file") ;;
    *)
      first_line=""
      IFS= read -r first_line <"$file" || true
      case "$first_line" in
        '#!'*/sh | '#!'*/bash | '#!'*' sh' | '#!'*' bash') shell_scripts+=("$file") ;;
      esac
      ;;
  esac
done < <(git ls-files --cached --others --exclude-standard)

if ! pyflakes3 "${python_files[@]}"; then status=1; fi
if ! shellcheck "${shell_scripts[@]}"; then status=1; fi

[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"
