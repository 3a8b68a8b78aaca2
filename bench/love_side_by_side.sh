#!/usr/bin/env bash
# Runs bench_engine's benchmarks that measure a scene beside the same scene in
# LÖVE (bench/bunnymark.sh, bench/particles.sh):
#     bash bench/love_side_by_side.sh FILTER [RUNS]
# Installs Debian's `love` when it is missing (only these scripts do; the
# setup script does not), builds bench_engine in build/release and runs the
# benchmarks matching FILTER RUNS times (default 3) under a private Xvfb,
# pinned to cores 2-7 when there are that many.
set -euo pipefail
cd "$(dirname "$0")/.."
filter="$1"
runs="${2:-3}"

if ! command -v love >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq love >/dev/null
fi

pin=()
if [ "$(nproc)" -ge 8 ]; then
  pin=(taskset -c 2-7)
fi
"${pin[@]}" cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
"${pin[@]}" cmake --build build/release --target bench_engine

for run in $(seq "$runs"); do
  echo "--- run $run"
  "${pin[@]}" bash scripts/xvfb.sh build/release/bench/bench_engine --benchmark_filter="$filter"
done
