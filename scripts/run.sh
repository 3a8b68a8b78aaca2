#!/usr/bin/env bash
# Sets up the machine, builds the engine executable and the demo game
# (release) and runs the engine.
#
#   bash scripts/run.sh              runs the demo game compiled into the build
#                                    (<build>/demo/game/game.projectc)
#   bash scripts/run.sh ARGS...      runs qeengine with ARGS (e.g. a path to a game.projectc)
#
# Without a display (no DISPLAY, or one that does not answer) the engine runs
# under a private Xvfb server for QE_RUN_SECONDS seconds (default 10); then a
# screenshot of its window is saved beside the build (<build>/screenshot.png),
# Escape is pressed (the demo quits on it) and the screenshot's path is printed.
# The engine's console output goes to <build>/run.log, the demo's own log
# (what its scripts print) to <build>/log.txt.
#
# QE_RUN_DEV=1 runs the development engine `qeengine_dev` instead (every log
# line on the console, names of hashes as text, the log server on the port in
# QE_LOG_PORT).
# QE_BUILD_DIR (default build/release), QE_JOBS (default: all cores),
# QE_DEMO_PROJECT (default <build>/demo/game/game.projectc) and QE_RUN_SECONDS
# change the defaults.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${QE_BUILD_DIR:-build/release}
engine_target=qeengine
[ "${QE_RUN_DEV:-}" = 1 ] && engine_target=qeengine_dev
engine="$build/$engine_target"

# The second half: running under the Xvfb server that the first half started
# (scripts/xvfb.sh has set DISPLAY).
if [ "${QE_RUN_HEADLESS:-}" = 1 ]; then
  seconds=${QE_RUN_SECONDS:-10}
  shot="$(cd "$build" && pwd)/screenshot.png"
  log="$(cd "$build" && pwd)/run.log"
  rm -f "$shot"
  "$engine" "$@" > >(tee "$log") 2>&1 &
  pid=$!
  for _ in $(seq 1 $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    echo "run: qeengine ended by itself within ${seconds} s with exit code $status (log: $log)"
    exit "$status"
  fi
  # The engine's window (GLFW sets _NET_WM_PID), else the whole screen.
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
  if ! import -window "${window:-root}" "$shot"; then
    echo "run: the screenshot failed" >&2
  fi
  if [ -n "$window" ]; then
    xdotool key --window "$window" Escape 2>/dev/null || true
  fi
  for _ in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  stopped=0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    stopped=1
  fi
  status=0
  wait "$pid" || status=$?
  if [ "$stopped" = 1 ]; then
    echo "run: ran qeengine for ${seconds} s under Xvfb; it did not quit on Escape and was stopped (log: $log)"
  else
    echo "run: ran qeengine for ${seconds} s under Xvfb; it quit on Escape with exit code $status (log: $log)"
  fi
  game_log="$(cd "$build" && pwd)/log.txt"
  if [ -f "$game_log" ]; then
    echo "run: the last lines of the game's log ($game_log):"
    tail -n 12 "$game_log" | sed 's/^/  /'
  fi
  [ -f "$shot" ] && echo "run: screenshot: $shot"
  exit 0
fi

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${QE_JOBS:-$(nproc)}" --target "$engine_target" qe_demo

if [ $# -gt 0 ]; then
  args=("$@")
else
  demo=${QE_DEMO_PROJECT:-$build/demo/game/game.projectc}
  if [ ! -f "$demo" ]; then
    echo "run: no demo project at '$demo'" >&2
    exit 1
  fi
  # The demo logs what it does (its script output) into <build>/log.txt.
  rm -f "$build/log.txt"
  args=("--config=project.log_dir=$(cd "$build" && pwd)" "$demo")
fi

if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  status=0
  "$engine" "${args[@]}" || status=$?
  [ -f "$build/log.txt" ] && echo "run: the game's log: $build/log.txt"
  exit "$status"
fi
echo "run: no display; running qeengine under Xvfb for ${QE_RUN_SECONDS:-10} s"
QE_RUN_HEADLESS=1 exec bash scripts/xvfb.sh bash "$root/scripts/run.sh" "${args[@]}"
