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
#
# Every wait is bounded and names the display when it gives up: a server has
# 30 s to come up (its lock file naming it, its socket, an answer to a
# client, which may itself take 10 s) and 10 s to end once told to.
# QE_XVFB_FIRST (default 99) is the first display number tried.
set -uo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "xvfb: Xvfb not found; running without a display" >&2
  unset DISPLAY QE_TEST_DISPLAYS
  exec "$@"
fi

count=${QE_XVFB_SERVERS:-1}
[ "$count" -ge 1 ] 2>/dev/null || count=1
first=${QE_XVFB_FIRST:-99}
[ "$first" -ge 0 ] 2>/dev/null || first=99
ready_wait=30
answer_wait=10
stop_wait=10

pids=()
numbers=()
displays=()
stop_xvfb() {
  local i pid end
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for i in "${!pids[@]}"; do
    pid=${pids[$i]}
    end=$((SECONDS + stop_wait))
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "xvfb: the X server on :${numbers[$i]} (process $pid) did not end within $stop_wait s; killed" >&2
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      # Killed, it leaves its lock file and socket behind.
      if [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X${numbers[$i]}-lock")" = "$pid" ]; then
        rm -f "/tmp/.X${numbers[$i]}-lock" "/tmp/.X11-unix/X${numbers[$i]}"
      fi
    fi
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_xvfb EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# What the server $1 on display number $2 still lacks to be ready; nothing
# once it holds the display's lock file (which names its process: another
# script starting a server on the same number at the same moment may have
# won it, and its socket would answer too), its socket exists and it
# answers a client.
not_ready() {
  local pid=$1 n=$2 owner status
  owner=$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")
  if [ -z "$owner" ]; then
    echo "it holds no lock file /tmp/.X$n-lock"
    return
  fi
  if [ "$owner" != "$pid" ]; then
    echo "its lock file /tmp/.X$n-lock names process $owner"
    return
  fi
  if [ ! -S "/tmp/.X11-unix/X$n" ]; then
    echo "it has no socket /tmp/.X11-unix/X$n"
    return
  fi
  DISPLAY=":$n" timeout -k 2 "$answer_wait" xdotool getdisplaygeometry >/dev/null 2>&1
  status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "it did not answer a client within $answer_wait s"
  elif [ "$status" -ne 0 ]; then
    echo "it refused a client"
  fi
}

# Waits for the server $1 on :$2 to be ready; fails when it ended (another
# server took the number) and ends the script when it is not ready in time.
wait_ready() {
  local pid=$1 n=$2 end=$((SECONDS + ready_wait)) why
  while kill -0 "$pid" 2>/dev/null; do
    why=$(not_ready "$pid" "$n")
    [ -z "$why" ] && return 0
    if [ "$SECONDS" -ge "$end" ]; then
      echo "xvfb: the X server on :$n (process $pid) is not ready after $ready_wait s: $why" >&2
      exit 1
    fi
    sleep 0.1
  done
  return 1
}

n=$first
while [ "${#displays[@]}" -lt "$count" ]; do
  while [ "$n" -le 199 ] && { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; }; do
    n=$((n + 1))
  done
  if [ "$n" -gt 199 ]; then
    echo "xvfb: no free display number between $first and 199" >&2
    exit 1
  fi
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -r -noreset >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  numbers+=("$n")
  if ! wait_ready "$pid" "$n"; then
    # Another user may have taken the number between the check and the start.
    n=$((n + 1))
    continue
  fi
  # The tests' input and display locks (tools/test/engine_window_test.sh,
  # engine/testsupport/qetest/display.h) are files named by the display: a
  # process left from an earlier server of this number may still hold them
  # and would stall the tests on this one. Each server gets new ones.
  rm -f "/tmp/qe_xinput_:$n.lock" "/tmp/qe_display_:$n.lock"
  displays+=(":$n")
  n=$((n + 1))
done

export DISPLAY="${displays[0]}"
export QE_TEST_DISPLAYS="${displays[*]}"
echo "xvfb: display${displays[1]:+s} ${displays[*]}"
"$@"
