#!/usr/bin/env bash
# Static checks: clang-format, clang-tidy and cppcheck over the utility's
# sources, pyflakes over all Python and shellcheck over all shell scripts
# must all stay clean. Needs a configured native build.
set -euo pipefail
cd "$(dirname "$0")/.."

# The Windows layer is checked on its own, below.
sources=()
for file in src/*/*.cpp tools/regulator_simulator/*.cpp; do
  case "$file" in
    *win32.cpp) ;;
    *) sources+=("$file") ;;
  esac
done
status=0

if ! clang-format --dry-run --Werror src/*/*.cpp src/*/*.h tools/regulator_simulator/*.cpp tools/regulator_simulator/*.h; then status=1; fi

tidy_output=$(clang-tidy -p build/native --quiet "${sources[@]}" 2>/dev/null | grep -E 'warning:|error:' || true)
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
  --error-exitcode=1 -I src "${sources[@]}"; then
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
