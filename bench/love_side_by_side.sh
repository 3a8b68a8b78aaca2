#!/usr/bin/env bash
# Runs bench_engine's benchmarks that measure a scene beside the same scene in
# LÖVE (bench/bunnymark.sh, bench/particles.sh):
#     bash bench/love_side_by_side.sh FILTER [RUNS] [--build DIR] [--cpus LIST]
# Installs Debian's `love` when it is missing (bench/install_missing.sh) and
# runs the benchmarks matching FILTER RUNS times (default 3) under a private
# Xvfb. The options may stand anywhere:
#   --build DIR   (or QE_BENCH_BUILD=DIR) runs DIR/bench/bench_engine as it
#                 is, neither configured nor built; without it bench_engine is
#                 configured (Release) and built in build/release.
#   --cpus LIST   (or QE_BENCH_CPUS=LIST) pins the run, Xvfb and both sides'
#                 processes included, to the cores of LIST (taskset's list
#                 form, e.g. 5-7 or 1,3,5); "all" pins nothing. Without it the
#                 run is pinned to cores 2-7 when there are 8 or more.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${QE_BENCH_BUILD:-}"
cpus="${QE_BENCH_CPUS:-}"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ "${#args[@]}" -lt 1 ]; then
  echo "usage: bash bench/love_side_by_side.sh FILTER [RUNS] [--build DIR] [--cpus LIST]" >&2
  exit 2
fi
filter="${args[0]}"
runs="${args[1]:-3}"

bash bench/install_missing.sh love

if [ -z "$cpus" ] && [ "$(nproc)" -ge 8 ]; then
  cpus=2-7
fi
pin=()
if [ -n "$cpus" ] && [ "$cpus" != all ]; then
  pin=(taskset -c "$cpus")
fi

if [ -z "$build" ]; then
  build=build/release
  "${pin[@]}" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  "${pin[@]}" cmake --build "$build" --target bench_engine
elif [ ! -x "$build/bench/bench_engine" ]; then
  echo "love_side_by_side: no $build/bench/bench_engine (build the bench_engine target there first)" >&2
  exit 1
fi

for run in $(seq "$runs"); do
  echo "--- run $run (cores ${cpus:-all}, load $(cut -d' ' -f1-3 /proc/loadavg))"
  "${pin[@]}" bash scripts/xvfb.sh "$build/bench/bench_engine" --benchmark_filter="$filter"
done
