#!/usr/bin/env bash
# The benchmark: builds the native preset (and, with --windows, the Windows
# preset), then runs benchmark.py, which prints one table of figures beside
# their targets.
#
#   bash tools/benchmark/run.sh [--lines N] [--can-lines M] [--runs K]
#                               [--can-runs K] [--silent-runs K] [--quick]
#                               [--windows] [--no-build]
#
# --quick runs a tiny file once (about 10 s); the full run takes about
# 5 minutes, 6 with --windows. --no-build uses what is built already; with
# it the executables may be named: --utility, --regsim, --do-nothing,
# --allocation-counter.
#
# Executables not named take the environment's ZELVO_EXECUTABLE,
# ZELVO_REGSIM, ZELVO_DO_NOTHING and ZELVO_ALLOCATION_COUNTER (which CTest
# sets for benchmark.quick), then the native build's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

build=1
windows=0
utility=""
regsim=""
do_nothing=""
counter=""
passed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --windows) windows=1 ;;
    --utility) utility=$2; shift ;;
    --regsim) regsim=$2; shift ;;
    --do-nothing) do_nothing=$2; shift ;;
    --allocation-counter) counter=$2; shift ;;
    --lines | --can-lines | --runs | --can-runs | --silent-runs) passed+=("$1" "$2"); shift ;;
    --quick) passed+=("$1") ;;
    -h | --help) sed -n '2,13p' "$here/run.sh" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

native=build/native
if [ "$build" -eq 1 ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native
  if [ "$windows" -eq 1 ]; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows
  fi
fi

# The baseline and the counter come with the native build once it includes
# this folder; until then they are built here on their own, with the native
# build's compiler and build type.
bench_dir=$native/tools/benchmark
if [ ! -x "$bench_dir/zelvo_do_nothing" ] || [ ! -f "$bench_dir/zelvo_count_allocations.so" ]; then
  bench_dir=build/native-benchmark
  if [ "$build" -eq 1 ]; then
    compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$native/CMakeCache.txt")
    cmake -S tools/benchmark -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
    cmake --build "$bench_dir"
  fi
fi

arguments=(
  --utility "${utility:-${ZELVO_EXECUTABLE:-$native/Zelvo_transfer}}"
  --regsim "${regsim:-${ZELVO_REGSIM:-$native/tools/zelvo_regsim}}"
  --do-nothing "${do_nothing:-${ZELVO_DO_NOTHING:-$bench_dir/zelvo_do_nothing}}"
  --allocation-counter "${counter:-${ZELVO_ALLOCATION_COUNTER:-$bench_dir/zelvo_count_allocations.so}}"
)
if [ "$windows" -eq 1 ]; then
  arguments+=(--windows-utility build/windows/Zelvo_transfer.exe)
fi
for file in "${arguments[@]:1:1}" "${arguments[@]:3:1}" "${arguments[@]:5:1}" "${arguments[@]:7:1}"; do
  [ -e "$file" ] || { echo "run.sh: $file is missing; build first (drop --no-build)" >&2; exit 2; }
done

exec env PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 tools/benchmark/benchmark.py \
  "${arguments[@]}" "${passed[@]}"
