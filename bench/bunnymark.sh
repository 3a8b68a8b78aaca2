#!/usr/bin/env bash
# The bunnymark benchmark against LÖVE (bench/engine_bunnymark.cpp):
#     bash bench/bunnymark.sh [RUNS]
# Installs Debian's `love` when it is missing (only this script does; the
# setup script does not), builds bench_engine in build/release and runs the
# two bunnymark benchmarks RUNS times (default 3) under a private Xvfb,
# pinned to cores 2-7 when there are that many.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"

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
  "${pin[@]}" bash scripts/xvfb.sh build/release/bench/bench_engine --benchmark_filter='Bunnymark'
done
