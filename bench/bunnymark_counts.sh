#!/usr/bin/env bash
# Counts with callgrind the instructions of the main thread (the one that runs
# the scripts and submits the GL calls) in a frame of the bunnymark, the
# engine's and LÖVE's, over the same frames of the same scene:
#     bash bench/bunnymark_counts.sh [N] [FROM] [TO] [STEP]
# N bunnies (default 10000), measured from the start of frame FROM to the
# start of frame TO (default 60 to 75). Under callgrind a frame takes seconds,
# and a scene that advanced by the frame's time would throw the bunnies far
# or pile them on the floor, which changes the driver's work. So both sides
# advance by a fixed STEP seconds a frame (default 0.04: by frame 60 every
# bunny has bounced and they are spread over the lower two thirds of the
# window), write "bunnymark_frame <n>" at the start of each frame and sleep
# half a second after it; the counters are zeroed when FROM is written and
# dumped when TO is, within that sleep, so before the frame's work.
#
# For each side it prints a frame's instructions on the main thread, those
# under the GL entry points (state, uploads, draws and the present: all Mesa
# does on that thread), the costliest entry point with its calls a frame and
# the function that calls it, and the presents counted (a check that the
# window holds TO - FROM frames). The dumps stay in OUT_DIR (default
# build/bunnymark_counts): the main thread's is <side>.<pid>.out.1-01, for
#     callgrind_annotate --inclusive=yes OUT_DIR/engine.*.out.1-01
# With QE_BENCH_BUILD=DIR it runs DIR's qeengine and game as they are;
# without it they are built in build/release, its build type kept (a new one
# takes the project's default, RelWithDebInfo, whose line tables let
# callgrind_annotate show sources). Installs Debian's `valgrind` and `love`
# when missing (bench/install_missing.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs one side under callgrind, zeroes its counters when it writes
# "bunnymark_frame FROM", dumps them at "bunnymark_frame TO", then ends it.
measure() {
  local name=$1 from=$2 to=$3 out=$4 mark
  shift 4
  rm -f "$out/$name".*
  valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out/$name.%p.out" "$@" >"$out/$name.log" 2>&1 &
  local pid=$!
  for mark in "$from" "$to"; do
    until grep -q "^bunnymark_frame $mark\$" "$out/$name.log"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "$name: ended before frame $mark (see $out/$name.log)" >&2
        return 1
      fi
      sleep 0.05
    done
    if [ "$mark" = "$from" ]; then
      callgrind_control -z "$pid" >/dev/null 2>&1
    else
      callgrind_control -d "$pid" >/dev/null 2>&1
    fi
  done
  kill -INT "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! ls "$out/$name.$pid.out.1-01" >/dev/null 2>&1; then
    echo "$name: no dump" >&2
    return 1
  fi
}

# Prints a frame's figures of one side from its main thread's dump.
report() {
  local name=$1 file=$2 frames=$3
  callgrind_annotate --inclusive=yes --tree=caller --threshold=100 "$file" 2>/dev/null |
    awk -v name="$name" -v frames="$frames" '
      function number(s) { gsub(",", "", s); return s + 0 }
      function object(f) { return substr(f, index(f, "[")) }
      # The function of a tree line: what follows "< " or "* ", without its
      # source file.
      function function_of(line) {
        sub(/^ *[0-9,]+ +\([ 0-9.%]+\) +[<*] +[^:]*:/, "", line); sub(/ \([0-9,]+x\)/, "", line); return line
      }
      /PROGRAM TOTALS/ { total = number($1); next }
      # An entry: its callers ("<" lines, the cost of each call arc) then
      # the function itself ("*" line, its inclusive cost).
      / < / {
        f = function_of($0); match($0, /\([0-9,]+x\)/)
        ncallers++; caller[ncallers] = f; caller_cost[ncallers] = number($1)
        caller_calls[ncallers] = number(substr($0, RSTART + 1, RLENGTH - 3))
        next
      }
      # Its cost and calls are those of the calls from other functions (the
      # present calls itself once, which would count it twice).
      / \* / {
        f = function_of($0); cost = 0; calls = 0; best = 0
        for (i = 1; i <= ncallers; i++) {
          if (caller[i] == f) continue
          cost += caller_cost[i]; calls += caller_calls[i]
          if (caller_cost[i] > best) { best = caller_cost[i]; top_caller[f] = caller[i] }
        }
        if (index(f, "/libglapi.so") || f ~ /^glXSwapBuffers /) {
          gl += cost
          if (f ~ /glXSwapBuffers/) presents = calls
          else if (cost > top) { top = cost; top_name = f; top_calls = calls }
        }
        ncallers = 0; next
      }
      END {
        # The caller of a GL entry point is a dispatch stub without a name;
        # the function behind it is the one that made the call.
        c = top_caller[top_name]
        for (i = 0; i < 4 && object(c) == "[???]" && (c in top_caller); i++) c = top_caller[c]
        sub(/ \[.*/, "", top_name); sub(/ \[.*/, "", c)
        printf "%s: a frame (%d frames, %d presents): main thread %.2f M instructions, under GL %.2f M, outside GL %.2f M\n",
               name, frames, presents, total / frames / 1e6, gl / frames / 1e6, (total - gl) / frames / 1e6
        printf "%s: costliest GL entry point %s: %.2f M a frame, %g calls a frame, called from %s\n",
               name, top_name, top / frames / 1e6, top_calls / frames, c
      }'
}

if [ "${1:-}" = "--inner" ]; then
  count=$2 from=$3 to=$4 step=$5 out=$6 build=$7
  measure engine "$from" "$to" "$out" "$build/qeengine" "--config=bunnymark.fixed_step=$step" \
    "--config=bunnymark.count=$count" "--config=sprite.max_count=$count" \
    "--config=collection.max_instances=$((count + 16))" "--config=graphics.max_draw_calls=1024" \
    "$build/bench/engine_bunnymark_game/game.projectc" &
  engine=$!
  # LÖVE's warm-up of 10^6 frames keeps it from ending by itself.
  measure love "$from" "$to" "$out" love bench/bunnymark_love "$count" 1000000 1 "$step" &
  love=$!
  status=0
  wait "$engine" || status=1
  wait "$love" || status=1
  [ "$status" = 0 ] || exit 1
  report engine "$(ls "$out"/engine.*.out.1-01)" $((to - from))
  report love "$(ls "$out"/love.*.out.1-01)" $((to - from))
  exit 0
fi

count="${1:-10000}"
from="${2:-60}"
to="${3:-75}"
step="${4:-0.04}"
out="${OUT_DIR:-build/bunnymark_counts}"
bash bench/install_missing.sh valgrind love
build="${QE_BENCH_BUILD:-}"
if [ -z "$build" ]; then
  build=build/release
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target qeengine bench_engine_bunnymark_game
fi
mkdir -p "$out"
bash scripts/xvfb.sh bash "$0" --inner "$count" "$from" "$to" "$step" "$(cd "$out" && pwd)" "$(cd "$build" && pwd)"
