#!/usr/bin/env bash
# Sets up the machine, builds the engine executable and the demo game
# (release) and runs the engine.
#
#   bash scripts/run.sh              runs the demo game compiled into the build
#                                    (<build>/demo/game/game.projectc)
#   bash scripts/run.sh ARGS...      runs qeengine with ARGS (e.g. a path to a game.projectc)
#
# The project may also be given as its folder (holding game.projectc); paths
# are taken relative to the folder run.sh is called from. A missing project is
# refused before anything is built.
#
# Without a display (no DISPLAY, or one that does not answer) the engine runs
# under a private Xvfb server for QE_RUN_SECONDS seconds (default 10); then a
# screenshot of its window is saved beside the build (<build>/screenshot.png),
# Escape is pressed (the demo quits on it) and the screenshot's path is printed.
# The engine's console output goes to <build>/run.log. The game's own log (what
# its scripts print, when its project writes a log file) goes to <build>/log.txt
# (the engine is given --config=project.log_dir=<build> unless the arguments
# name a log folder); the log of an earlier run is removed first.
#
# QE_RUN_DEV=1 runs the development engine `qeengine_dev` instead (every log
# line on the console, names of hashes as text, the log server on the port in
# QE_LOG_PORT).
# QE_BUILD_DIR (default build/release), QE_JOBS (default: all cores),
# QE_DEMO_PROJECT (default <build>/demo/game/game.projectc) and QE_RUN_SECONDS
# change the defaults; QE_RUN_NO_BUILD=1 runs what is already built.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The project argument (the last one, unless it is an option), as the engine
# needs it: a .projectc file, by its absolute path.
if [ $# -gt 0 ] && [ "${QE_RUN_HEADLESS:-}" != 1 ] && [[ "${!#}" != -* ]]; then
  project=${!#}
  if [ -d "$project" ]; then
    if [ ! -f "$project/game.projectc" ]; then
      echo "run: the folder '$project' holds no game.projectc" >&2
      exit 1
    fi
    project="$project/game.projectc"
  elif [ ! -f "$project" ]; then
    echo "run: no project file at '$project'" >&2
    exit 1
  fi
  project="$(cd "$(dirname "$project")" && pwd)/$(basename "$project")"
  set -- "${@:1:$#-1}" "$project"
fi

cd "$root"
build=${QE_BUILD_DIR:-build/release}
engine_target=qeengine
[ "${QE_RUN_DEV:-}" = 1 ] && engine_target=qeengine_dev
engine="$build/$engine_target"

# Prints the game's log when this run wrote one.
show_game_log() {
  if [ -f "$game_log" ]; then
    echo "run: the last lines of the game's log ($game_log):"
    tail -n 12 "$game_log" | sed 's/^/  /'
  fi
}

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
  game_log=${QE_RUN_GAME_LOG:-}
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    echo "run: qeengine ended by itself within ${seconds} s with exit code $status (log: $log)"
    show_game_log
    exit "$status"
  fi
  # The engine's window (GLFW sets _NET_WM_PID), else the whole screen. The
  # X calls are bounded: a server that stopped answering would hold them.
  window=$(timeout -k 2 10 xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
  if ! timeout -k 2 30 import -window "${window:-root}" "$shot"; then
    echo "run: the screenshot failed" >&2
  fi
  if [ -n "$window" ]; then
    timeout -k 2 10 xdotool key --window "$window" Escape 2>/dev/null || true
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
  show_game_log
  [ -f "$shot" ] && echo "run: screenshot: $shot"
  exit 0
fi

if [ "${QE_RUN_NO_BUILD:-}" != 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${QE_JOBS:-$(nproc)}" --target "$engine_target" qe_demo
elif [ ! -x "$engine" ]; then
  echo "run: no engine at '$engine' (QE_RUN_NO_BUILD=1 builds nothing)" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  args=("$@")
else
  demo=${QE_DEMO_PROJECT:-$build/demo/game/game.projectc}
  if [ ! -f "$demo" ]; then
    echo "run: no demo project at '$demo'" >&2
    exit 1
  fi
  args=("$demo")
fi

# The game's log goes to the build folder, not to the working folder (the
# checkout), unless the arguments name a folder; the engine takes the first
# setting of a key. A log of an earlier run is never shown as this one's.
log_dir=""
for arg in "${args[@]}"; do
  case "$arg" in
    --config=project.log_dir=*) log_dir=${arg#--config=project.log_dir=}; break ;;
  esac
done
if [ -z "$log_dir" ]; then
  log_dir=$(cd "$build" && pwd)
  args=("--config=project.log_dir=$log_dir" "${args[@]}")
fi
game_log="$log_dir/log.txt"
rm -f "$game_log"

if [ -n "${DISPLAY:-}" ] && timeout -k 2 10 xdotool getdisplaygeometry >/dev/null 2>&1; then
  status=0
  "$engine" "${args[@]}" || status=$?
  show_game_log
  exit "$status"
fi
echo "run: no display; running qeengine under Xvfb for ${QE_RUN_SECONDS:-10} s"
QE_RUN_HEADLESS=1 QE_RUN_GAME_LOG=$game_log exec bash scripts/xvfb.sh bash "$root/scripts/run.sh" "${args[@]}"
