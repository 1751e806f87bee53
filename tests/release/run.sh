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
package_version=$(cmake -DSOURCE="$(pwd)" -DVERSION="$version" -P cmake/package_version.cmake)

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

# The packages' version: the release's own at its tag, VERSION+N.gHASH N
# commits after it (also where no tag marks the release, counted from the
# newest commit that says it releases VERSION, or the one that set it).
scratch="$work/version-clone"
git clone --quiet "$(pwd)" "$scratch"
commit_later() {
  git -C "$scratch" -c user.name=release-test -c user.email=release-test@invalid \
    commit --quiet --allow-empty -m "$1"
}
derived() { cmake -DSOURCE="$scratch" -DVERSION="$version" -P cmake/package_version.cmake; }
commit_later "after the release"
commit_later "after the release, again"
untagged=$(derived)
case "$untagged" in
  "$version+"*".g$(git -C "$scratch" rev-parse --short=7 HEAD)") ;;
  *) failures+=("an untagged tree after the release has version $untagged") ;;
esac
commit_later "Release $version: made again"
[ "$(derived)" = "$version" ] ||
  failures+=("a commit that says it releases $version has version $(derived)")
commit_later "after that release"
case "$(derived)" in
  "$version+1.g"*) ;;
  *) failures+=("a commit after the one that says it releases $version has version $(derived)") ;;
esac
git -C "$scratch" tag "v$version" HEAD~1
for case in "HEAD:$version+1.g$(git -C "$scratch" rev-parse --short=7 HEAD)" "HEAD~1:$version"; do
  git -C "$scratch" checkout --quiet --detach "${case%%:*}"
  [ "$(derived)" = "${case#*:}" ] ||
    failures+=("the tree at ${case%%:*} has version $(derived), expected ${case#*:}")
done

# Each package's change log is headed with its version: a release's with
# nothing unreleased, a later one's with its own version above the release.
changelog() {
  printf '# Changelog\n\n## [Unreleased]\n\n%s\n\n## [%s] - 2026-12-31\n\n### Added\n\n- a\n\n### For developers\n\n- b\n\n## [0.9.0] - 2026-01-01\n\n- c\n' \
    "$1" "$version" >"$work/changelog-in.md"
  cmake -DCHANGELOG="$work/changelog-in.md" -DVERSION="$version" -DPACKAGE_VERSION="$2" \
    -DOUTPUT="$work/changelog-out.md" -P cmake/package_version.cmake >"$work/changelog.log" 2>&1
}
for case in ":$version:[$version] - 2026-12-31" ":$version+2.gabc1234:[$version+2.gabc1234]" \
  "### Fixed\n\n- d:$version+2.gabc1234:[$version+2.gabc1234]"; do
  IFS=: read -r unreleased package expected <<<"$case"
  if ! changelog "$(printf '%b' "$unreleased")" "$package" ||
    [ "$(sed -n 's/^## //p' "$work/changelog-out.md" | head -n 1)" != "$expected" ] ||
    grep -q 'Unreleased\|For developers' "$work/changelog-out.md"; then
    failures+=("the change log of $package (unreleased: '$unreleased') is not headed [$expected]")
  fi
done
if changelog "$(printf '### Fixed\n\n- d')" "$version"; then
  failures+=("a release whose change log holds unreleased changes was packaged")
fi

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
    --version "$version" --package-version "$package_version" \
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
