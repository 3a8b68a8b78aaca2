#!/usr/bin/env bash
# Runs a command with private virtual X servers (Xvfb) for the window tests:
#     bash scripts/xvfb.sh COMMAND [ARG]...
# Starts QE_XVFB_SERVERS servers (default 1) on free display numbers from 99
# up, exports DISPLAY (the first) and QE_TEST_DISPLAYS (all of them, space
# separated: each test process takes one of its own, see
# engine/testsupport/qetest/display.h), runs the command, stops the servers
# and exits with the command's status. Without Xvfb on the machine the
# command runs without a display (window tests then skip).
#
# Key auto-repeat is off (-r): a key that a test holds down while it waits
# for the window to see it must arrive once, however long the wait takes on
# a loaded machine. The server does not reset when its last client leaves
# (-noreset): window tests open and close displays one after another, and a
# connection that arrives while the server resets is dropped, which a loaded
# machine turns into "Failed to open display" in a test that did nothing
# wrong.
set -uo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "xvfb: Xvfb not found; running without a display" >&2
  unset DISPLAY QE_TEST_DISPLAYS
  exec "$@"
fi

count=${QE_XVFB_SERVERS:-1}
[ "$count" -ge 1 ] 2>/dev/null || count=1

pids=()
displays=()
stop_xvfb() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_xvfb EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server is ready once it holds the display's lock file (which names
# its process: another script starting a server on the same number at the
# same moment may have won it, and its socket would answer too) and its
# socket accepts a client; echoes nothing and fails when it did not come up.
wait_ready() {
  local pid=$1 n=$2
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    if [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")" = "$pid" ] && [ -S "/tmp/.X11-unix/X$n" ] &&
        DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

n=99
while [ "${#displays[@]}" -lt "$count" ]; do
  while [ "$n" -le 199 ] && { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; }; do
    n=$((n + 1))
  done
  if [ "$n" -gt 199 ]; then
    echo "xvfb: no free display number between 99 and 199" >&2
    exit 1
  fi
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -r -noreset >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  if ! wait_ready "$pid" "$n"; then
    # Another user may have taken the number between the check and the start.
    if kill -0 "$pid" 2>/dev/null; then
      echo "xvfb: the server on :$n did not start" >&2
      exit 1
    fi
    n=$((n + 1))
    continue
  fi
  displays+=(":$n")
  n=$((n + 1))
done

export DISPLAY="${displays[0]}"
export QE_TEST_DISPLAYS="${displays[*]}"
echo "xvfb: display${displays[1]:+s} ${displays[*]}"
"$@"
