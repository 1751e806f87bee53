#!/usr/bin/env bash
# The benchmark: builds the native preset (and, with --windows, the Windows
# preset), then runs benchmark.py, which prints one table of figures beside
# their targets.
#
#   bash tools/benchmark/run.sh [--lines N] [--can-lines M] [--runs K]
#                               [--can-runs K] [--silent-runs K] [--soak N]
#                               [--quick] [--windows] [--no-build]
#                               [--output-only] [--output-launcher COMMAND]
#
# --quick runs tiny sizes once (about 30 s); the full run takes about
# 9 minutes, 10 with --windows. --soak N sets the soak's length (3000
# commands, about 30 s; 100000 takes about 14 minutes; 0 leaves it out).
# --output-only runs just the standard output's figures (terminal,
# /dev/null, file), those runs started by --output-launcher 'nice -n 19'
# or the like. --no-build uses what is built already; with it the executables may be
# named: --utility, --regsim, --do-nothing, --bare-sender,
# --allocation-counter.
#
# Executables not named take the environment's ZELVO_EXECUTABLE,
# ZELVO_REGSIM, ZELVO_DO_NOTHING, ZELVO_BARE_SENDER and
# ZELVO_ALLOCATION_COUNTER (which CTest sets for benchmark.quick), then the
# native build's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"

build=1
windows=0
utility=""
regsim=""
do_nothing=""
bare_sender=""
counter=""
passed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --windows) windows=1 ;;
    --utility) utility=$2; shift ;;
    --regsim) regsim=$2; shift ;;
    --do-nothing) do_nothing=$2; shift ;;
    --bare-sender) bare_sender=$2; shift ;;
    --allocation-counter) counter=$2; shift ;;
    --lines | --can-lines | --runs | --can-runs | --silent-runs | --soak | --output-launcher)
      passed+=("$1" "$2"); shift ;;
    --quick | --output-only) passed+=("$1") ;;
    -h | --help) sed -n '2,20p' "$here/run.sh" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# The baseline, the bare sender and the counter come with the native build
# once it includes this folder; until then they are built here on their
# own, with the native build's compilers and build type.
bench_dir=$native/tools/benchmark
if [ ! -x "$bench_dir/zelvo_do_nothing" ] || [ ! -x "$bench_dir/zelvo_bare_sender" ] ||
  [ ! -f "$bench_dir/zelvo_count_allocations.so" ]; then
  bench_dir=build/native-benchmark
  if [ "$build" -eq 1 ]; then
    compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$native/CMakeCache.txt")
    c_compiler=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$native/CMakeCache.txt")
    cmake -S tools/benchmark -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="$compiler" ${c_compiler:+-DCMAKE_C_COMPILER="$c_compiler"} >/dev/null
    cmake --build "$bench_dir"
  fi
fi

arguments=(
  --utility "${utility:-${ZELVO_EXECUTABLE:-$native/Zelvo_transfer}}"
  --regsim "${regsim:-${ZELVO_REGSIM:-$native/tools/zelvo_regsim}}"
  --do-nothing "${do_nothing:-${ZELVO_DO_NOTHING:-$bench_dir/zelvo_do_nothing}}"
  --bare-sender "${bare_sender:-${ZELVO_BARE_SENDER:-$bench_dir/zelvo_bare_sender}}"
  --allocation-counter "${counter:-${ZELVO_ALLOCATION_COUNTER:-$bench_dir/zelvo_count_allocations.so}}"
)
if [ "$windows" -eq 1 ]; then
  arguments+=(--windows-utility build/windows/Zelvo_transfer.exe)
fi
for index in 1 3 5 7 9; do
  file=${arguments[$index]}
  [ -e "$file" ] || { echo "run.sh: $file is missing; build first (drop --no-build)" >&2; exit 2; }
done

exec env PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 tools/benchmark/benchmark.py \
  "${arguments[@]}" "${passed[@]}"
