#!/usr/bin/env bash
# Builds the release packages from the committed tree: the Windows ZIP
# (windows preset), the Linux .deb and .tar.gz (native preset), and a
# SHA256SUMS file beside them.
#
# usage: bash scripts/release.sh [FOLDER]     (default: build/release)
#
# The packages come from a fresh clone of HEAD inside build/, so that
# uncommitted changes never reach them. They are reproducible: every build
# of the same commit gives the same bytes, whatever folder it runs in
# (SOURCE_DATE_EPOCH is the commit's date; see cmake/packaging.cmake).
set -euo pipefail

output=$(realpath -m "${1:-build/release}")
cd "$(dirname "$0")/.."
repository=$(pwd)

bash scripts/install-dependencies.sh

commit=$(git rev-parse --verify HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
umask 022

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "Note: uncommitted changes are left out; the release is made of commit $commit."
fi

mkdir -p build
work=$(mktemp -d "$repository/build/release-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-checkout "$repository" "$work/source"
git -C "$work/source" checkout --quiet --detach "$commit"

jobs=$(nproc)
packages=()
for preset in native windows; do
  echo "=== release: $preset"
  build="$work/source/build/$preset"
  (
    cd "$work/source"
    cmake --preset "$preset" -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_TESTS=OFF \
      -DZELVO_REPRODUCIBLE=ON >"$work/$preset-configure.log"
    cmake --build "$build" -j "$jobs" >"$work/$preset-build.log"
    cd "$build"
    cpack >"$work/$preset-cpack.log"
  ) || {
    tail -n 40 "$work/$preset"-*.log >&2
    echo "release: the $preset packages failed (logs above)" >&2
    exit 1
  }
  for package in "$build"/packages/*.deb "$build"/packages/*.tar.gz "$build"/packages/*.zip; do
    [ -f "$package" ] && packages+=("$package")
  done
done

# The files of an earlier release in the folder make way for the new ones.
mkdir -p "$output"
if [ -f "$output/SHA256SUMS" ]; then
  while read -r _ name; do
    rm -f -- "$output/${name#\*}"
  done <"$output/SHA256SUMS"
fi
names=()
for package in "${packages[@]}"; do
  cp -- "$package" "$output/"
  names+=("$(basename -- "$package")")
done
mapfile -t names < <(printf '%s\n' "${names[@]}" | sort)
(cd "$output" && sha256sum -- "${names[@]}" >SHA256SUMS)

echo "=== release of $commit in $output:"
cat "$output/SHA256SUMS"
