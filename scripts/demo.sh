#!/usr/bin/env bash
# The utility's main job, end to end, without hardware: builds what is
# needed, starts the simulated regulator on a pseudo-terminal, and streams
# the example command file to it, first on a USB link, then on a CAN link.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh
cmake --preset native >/dev/null
cmake --build --preset native --target Zelvo_transfer zelvo_regsim >/dev/null

# Port names are short (at most 19 characters): keep the links near the root.
work=$(mktemp -d /tmp/zd.XXXXXX)
simulator_pid=""
# shellcheck disable=SC2317  # run by the trap below, which shellcheck does not follow
cleanup() {
  if [ -n "$simulator_pid" ]; then kill "$simulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

status=0
for link in usb can; do
  switch=-P
  [ "$link" = can ] && switch=-C
  port="$work/$link"
  echo "=== ${link^^} link: the simulated regulator is at $port"
  build/native/tools/zelvo_regsim --link "$link" --port-link "$port" --log "$work/$link.log" \
    --idle-exit-ms 10000 >"$work/$link.out" &
  simulator_pid=$!
  for _ in $(seq 100); do [ -e "$port" ] && break; sleep 0.05; done

  echo "\$ Zelvo_transfer ${switch}$port -Fexamples/regulator-settings.txt"
  run_status=0
  build/native/Zelvo_transfer "${switch}$port" -Fexamples/regulator-settings.txt || run_status=$?
  echo "(exit status $run_status)"
  [ "$run_status" -eq 0 ] || { status=$run_status; kill "$simulator_pid" 2>/dev/null || true; }

  wait "$simulator_pid" || true
  simulator_pid=""
  echo "--- what the regulator received:"
  awk -F'\t' '$2 == "command" { print "  " $3 }' "$work/$link.log"
  echo
done
exit "$status"
