#!/usr/bin/env bash
# Runs the compiled demo game on the engine under the test's X display and
# checks what it logs: the start, a timer step, a bounce answered by
# go.animate's callback, a key press changing the colour, and Escape ending
# the engine with exit code 0 after the scripts' final.
#
#   test_demo.sh QEENGINE PROJECTC
#
# Without a display it reports itself skipped (exit 77).
set -uo pipefail
engine=$1
project=$2

if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "test_demo: no display; skipped"
  exit 77
fi

scratch=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
log="$scratch/log.txt"

fail() {
  echo "test_demo: $*"
  echo "--- game log"; cat "$log" 2>/dev/null
  echo "--- console"; cat "$scratch/console.txt" 2>/dev/null
  exit 1
}

# Waits up to $2 seconds for the game log to hold the text $1.
wait_for() {
  for _ in $(seq 1 $(($2 * 10))); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "the engine ended while waiting for '$1'"
    sleep 0.1
  done
  fail "no '$1' in the game log within $2 s"
}

# The keyboard focus belongs to the whole X server and ctest runs tests in
# parallel: hold the display's input lock (shared with the C++ window tests)
# from before the window shows until the engine has ended.
exec 9>"/tmp/qe_xinput_${DISPLAY}.lock"
flock 9

"$engine" "--config=project.log_dir=$scratch" "$project" >"$scratch/console.txt" 2>&1 &
pid=$!

wait_for "controller: init" 20
wait_for "controller: mover bounced (1 so far)" 20
wait_for "controller: colour 2 (timer" 20

window=""
for _ in $(seq 1 50); do
  window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window of the engine"

# Presses key $1 until the game log holds $2 (three tries of 5 s). The key
# is pressed in the engine's window itself, so that no other window that has
# the focus gets it, and held for a while: the engine polls key states once a
# frame, and a press released within one slow frame (a loaded machine, a
# sanitized build) would never be seen. It is released without naming the
# window: the key may have ended the engine, and a failed release would
# leave it held on the X server, repeating into later tests' windows.
press_until() {
  for _ in 1 2 3; do
    xdotool keydown --window "$window" "$1" 2>/dev/null
    sleep 0.3
    xdotool keyup "$1" 2>/dev/null
    for _ in $(seq 1 50); do
      grep -qF -- "$2" "$log" 2>/dev/null && return 0
      sleep 0.1
    done
  done
  fail "no '$2' in the game log after pressing $1 three times"
}
press_until 4 "controller: colour 4 (key 4)"
press_until Escape "controller: Escape pressed"

status=""
for _ in $(seq 1 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    break
  fi
  sleep 0.1
done
pid_was=$pid
pid=""
[ -n "$status" ] || { kill -KILL "$pid_was" 2>/dev/null; fail "the engine did not end after Escape"; }
[ "$status" -eq 0 ] || fail "the engine ended with exit code $status"
grep -qF "controller: final" "$log" || fail "the scripts' final did not run"
if grep -E "^(WARNING|ERROR|FATAL):(GAMEOBJECT|SCRIPT|RESOURCE|RENDER|GAMESYS)" "$log"; then
  fail "the game logged warnings or errors"
fi
echo "test_demo: ok"
