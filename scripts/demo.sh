#!/usr/bin/env bash
# The utility's main job, end to end, without hardware: builds what is
# needed, starts the simulated regulator on a pseudo-terminal, and streams
# the example command file to it, first on a USB link, then on a CAN link.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh
cmake --preset native >/dev/null
cmake --build --preset native --target Zelvo_transfer zelvo_regsim >/dev/null

work=$(mktemp -d /tmp/zelvo-demo.XXXXXX)
simulator_pid=""
cleanup() {
  if [ -n "$simulator_pid" ]; then kill "$simulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

status=0
for link in usb can; do
  switch=-P
  [ "$link" = can ] && switch=-C
  port="$work/regulator-$link"
  echo "=== ${link^^} link: the simulated regulator is at $port"
  build/native/tools/zelvo_regsim --link "$link" --port-link "$port" --log "$work/$link.log" \
    >"$work/$link.out" &
  simulator_pid=$!
  for _ in $(seq 100); do [ -e "$port" ] && break; sleep 0.05; done

  echo "\$ Zelvo_transfer ${switch}$port -Fexamples/regulator-settings.txt"
  build/native/Zelvo_transfer "${switch}$port" -Fexamples/regulator-settings.txt || status=$?
  echo "(exit status $status)"

  wait "$simulator_pid" || true
  simulator_pid=""
  echo "--- what the regulator received:"
  awk -F'\t' '$2 == "command" { print "  " $3 }' "$work/$link.log"
  echo
done
exit "$status"
