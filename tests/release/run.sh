#!/usr/bin/env bash
# The release step of the test command: the manual pages are clean under
# mandoc -Tlint; the configure-time version check holds; two releases of
# HEAD, built from two clones in different folders, are identical byte for
# byte; and the packages hold what they should, with the installed programs
# running (the .deb unpacked into a scratch root and clean under lintian
# --pedantic, the ZIP's programs and batch file under Wine, in the Wine
# prefix of the windows preset's build), and every document's links and
# the files it names found in its package.
#
# usage: bash tests/release/run.sh      (prints "release: PASS" or "release: FAIL")
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
started=$SECONDS
work=build/release-test
rm -rf "$work"
mkdir -p "$work"
failures=()

version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# Warnings and worse fail; style notes do not. Each page's title line
# names the release.
if ! lint=$(mandoc -Tlint -Wwarning man/*.1 2>&1) || [ -n "$lint" ]; then
  echo "$lint"
  failures+=("manual pages under mandoc -Tlint")
fi
for page in man/*.1; do
  grep -q "^\.TH .* \"Zelvo File Transfer $version\"" "$page" ||
    failures+=("$page: its .TH line does not name version $version")
done

# The configure-time version check passes the help text as it is, and
# fails one that names another version or none.
help=src/driver/command_line.cpp
sed 's/"  v[0-9][0-9.]*\\r\\n"/"  v0.0.0\\r\\n"/' "$help" >"$work/help-other-version.cpp"
grep -v '"  v[0-9]' "$help" >"$work/help-no-version.cpp"
for case in "$help:0" "$work/help-other-version.cpp:1" "$work/help-no-version.cpp:1"; do
  result=0
  cmake -DSOURCE="${case%:*}" -DVERSION="$version" -P cmake/help_version.cmake \
    >"$work/help-version.log" 2>&1 || result=1
  if [ "$result" != "${case##*:}" ]; then
    cat "$work/help-version.log"
    failures+=("the version check on ${case%:*} (expected $([ "${case##*:}" = 0 ] && echo pass || echo fail))")
  fi
done

built=yes
for run in first second; do
  if ! bash scripts/release.sh "$work/$run" >"$work/$run.log" 2>&1; then
    tail -n 40 "$work/$run.log"
    failures+=("scripts/release.sh ($run run, log in $work/$run.log)")
    built=no
    break
  fi
done

if [ "$built" = yes ]; then
  if ! diff "$work/first/SHA256SUMS" "$work/second/SHA256SUMS"; then
    failures+=("two builds of the same commit differ")
  fi
  wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine=$(command -v wine64 || echo wine64)
  if ! /usr/bin/python3 tests/release/check_packages.py "$work/first" --work "$work/check" \
    --epoch "$(git log -1 --format=%ct HEAD)" \
    --version "$version" \
    --wine "$wine" --wineprefix "$(pwd)/build/windows/wineprefix"; then
    failures+=("package checks")
  fi
fi

elapsed=$((SECONDS - started))
if [ "${#failures[@]}" -eq 0 ]; then
  echo "release: PASS (reproducible, packages checked; ${elapsed} s)"
  exit 0
fi
printf 'release: FAIL: %s\n' "${failures[@]}"
exit 1
