#!/usr/bin/env bash
# Records the GL call streams of the bunnymark, the engine's and LÖVE's, with
# apitrace and replays each with `glretrace -b`, so that what the two submit
# can be compared without their own loops:
#     bash bench/bunnymark_streams.sh [N] [OUT_DIR]
# N bunnies (default 10000); the traces stay in OUT_DIR (default
# build/bunnymark_streams) for `apitrace dump` and further replays. For each
# stream it prints the replayed frames, the CPU time of the replaying main
# thread per frame and its minor page faults per frame, once as the C library
# runs by default and once with the top of the heap kept
# (glibc.malloc.trim_threshold, what the engine sets at start-up).
# Installs Debian's `apitrace` and `love` when missing
# (bench/install_missing.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--inner" ]; then
  count="$2"
  out="$3"
  project=build/release/bench/engine_bunnymark_game/game.projectc
  # The engine runs until interrupted: 40 s give about a hundred frames.
  timeout -s INT 40 apitrace trace -o "$out/engine.trace" build/release/qeengine \
    "--config=bunnymark.count=$count" "--config=sprite.max_count=$count" \
    "--config=collection.max_instances=$((count + 16))" "$project" >"$out/engine.log" 2>&1 || true
  apitrace trace -o "$out/love.trace" love bench/bunnymark_love "$count" 5 195 >"$out/love.log" 2>&1
  # Replays one trace; prints frames, main-thread CPU ms a frame and minor
  # faults a frame, read from /proc until the replay ends.
  replay() {
    local trace=$1 log
    log=$(mktemp)
    glretrace -b "$trace" >"$log" 2>&1 &
    local pid=$! stat="" last=""
    # Until the replay has ended (its main thread a zombie, state Z).
    while stat=$(cat "/proc/$pid/task/$pid/stat" 2>/dev/null); do
      case "${stat#*) }" in Z*) break ;; esac
      last=$stat
      sleep 0.05
    done
    wait "$pid" || true
    local frames
    frames=$(sed -n 's/^Rendered \([0-9]*\) frames.*/\1/p' "$log")
    rm -f "$log"
    # Fields after the command name: minflt is the 10th, utime 14th, stime 15th.
    echo "${last#*) }" | awk -v frames="${frames:-0}" -v hz="$(getconf CLK_TCK)" '{
      if (frames == 0) { print "no frames replayed"; exit }
      printf "%d frames, main thread %.1f ms CPU a frame, %.0f minor faults a frame\n",
             frames, ($12 + $13) * 1000 / hz / frames, $8 / frames }'
  }
  for stream in engine love; do
    echo "$stream: $(replay "$out/$stream.trace")"
    echo "$stream, heap top kept: $(GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864 replay "$out/$stream.trace")"
  done
  exit 0
fi

count="${1:-10000}"
out="${2:-build/bunnymark_streams}"
bash bench/install_missing.sh apitrace love
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target bench_engine
mkdir -p "$out"
bash scripts/xvfb.sh bash "$0" --inner "$count" "$(cd "$out" && pwd)"
