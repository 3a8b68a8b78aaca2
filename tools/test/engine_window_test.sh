# Sourced by the shell tests that run the engine on a compiled game under the
# test's X display (tools/test/test_demo.sh, tools/test/test_docs_game.sh,
# tools/test/test_upright_game.sh, builtins/test/test_render_script.sh). Set
# `test_name`, `engine` and `project` first.
#
# The test runs on an X server of its own (the first thing sourcing this
# does is run the test script again under scripts/xvfb.sh): `shoot`
# photographs what the screen shows where the engine's window lies, and a
# window another test maps on a shared server, centred as engine windows
# are, would be in the picture.
#
# Without a display the test reports itself skipped (exit 77). Otherwise it
# gets a scratch folder `$scratch` (the game's log `$log`, the engine's
# console `$scratch/console.txt`), removed at exit with the engine, and:
#   fail TEXT...         prints the text, the game log and the console; exit 1
#   start_engine [ARG..] holds the display's input lock and starts the engine
#                        on the game ($pid), with the arguments before the
#                        project's path
#   stop_engine          ends that engine and removes its log
#   wait_for TEXT SECS   waits for the game log to hold the text
#   find_window          sets $window to the engine's window
#   shoot                photographs the window into $scratch/shot.png
#   pixel X Y            the photograph's colour at x, y (y = 0 the top row)
#                        as "r g b"
#   count WxH+X+Y EXPR   how many pixels of that part of the photograph
#                        satisfy the -fx expression (r, g, b from 0 to 1)
#   tap KEY              presses the key in the engine's window for 0.3 s
#   fail_on_logged CATS  fails when the game log holds a warning or error
#                        of a category in the |-separated list
#   x_call CMD [ARG..]   runs an X client (xdotool, import) for at most
#                        $x_wait s; fails the test when the server does not
#                        answer in time
#
# Every wait has a bound and, when it gives up, says what it waited for and
# on which display: the input lock (60 s), the X server's answer to one
# client call (x_wait, 20 s), the engine's window (30 s), a line of the game
# log (as long as the caller says).
set -uo pipefail

if [ -z "${QE_OWN_DISPLAY:-}" ]; then
  QE_OWN_DISPLAY=1 QE_XVFB_SERVERS=1 exec bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/xvfb.sh" bash "$0" "$@"
fi

x_wait=20
lock_wait=60

# Whether timeout(1) ended the command: it exits 124 after TERM, 137 after
# the KILL that follows a TERM it ignored.
timed_out() { [ "$1" -eq 124 ] || [ "$1" -eq 137 ]; }

if [ -z "${DISPLAY:-}" ]; then
  echo "$test_name: no display; skipped"
  exit 77
fi
timeout -k 2 "$x_wait" xdotool getdisplaygeometry >/dev/null 2>&1
status=$?
if timed_out "$status"; then
  echo "$test_name: the X server on $DISPLAY did not answer within $x_wait s"
  exit 1
elif [ "$status" -ne 0 ]; then
  echo "$test_name: no display; skipped"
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
  echo "$test_name: $*"
  echo "--- game log"; cat "$log" 2>/dev/null
  echo "--- console"; cat "$scratch/console.txt" 2>/dev/null
  exit 1
}

x_call() {
  timeout -k 2 "$x_wait" "$@"
  local status=$?
  timed_out "$status" && fail "the X server on $DISPLAY did not answer '$*' within $x_wait s"
  return "$status"
}

# The processes that have the file $1 open, one "PID COMMAND" a line (the
# process that took a file lock may have handed it on and ended, so
# /proc/locks may name none of them).
lock_holders() {
  local pids
  pids=$(find /proc/[0-9]*/fd -lname "$1" 2>/dev/null | cut -d/ -f3 | sort -un | tr '\n' ,)
  [ -n "$pids" ] && echo && ps -o pid=,args= -p "${pids%,}"
}

# The keyboard focus and what shows on the screen belong to the whole X
# server. The test's own server has no other client, but a run that sets
# QE_OWN_DISPLAY=1 by hand keeps the display it names: hold the display's
# input lock (shared with the C++ window tests) from before the window shows
# until the test ends. The engine does not inherit it: an engine that
# outlived its test would hold it.
start_engine() {
  local lock="/tmp/qe_xinput_${DISPLAY}.lock"
  exec 9>"$lock"
  if ! flock -w "$lock_wait" 9; then
    exec 9>&-
    fail "the input lock $lock of display $DISPLAY is still held after $lock_wait s, by: $(lock_holders "$lock")"
  fi
  "$engine" "--config=project.log_dir=$scratch" "$@" "$project" >"$scratch/console.txt" 2>&1 9>&- &
  pid=$!
}

# Ends the engine started last and forgets its log, so that another can start.
stop_engine() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  pid=""
  rm -f "$log"
}

wait_for() {
  local end=$((SECONDS + $2))
  until grep -qF -- "$1" "$log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || fail "the engine ended while waiting for '$1'"
    [ "$SECONDS" -lt "$end" ] || fail "no '$1' in the game log within $2 s (the engine on display $DISPLAY)"
    sleep 0.1
  done
}

find_window() {
  local end=$((SECONDS + 30)) status
  window=""
  until [ -n "$window" ]; do
    window=$(timeout -k 2 "$x_wait" xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1)
    status=$?
    timed_out "$status" && fail "the X server on $DISPLAY did not answer a search for the engine's window within $x_wait s"
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the engine ended before its window showed"
    [ "$SECONDS" -lt "$end" ] || fail "no window of the engine on display $DISPLAY within 30 s"
    sleep 0.1
  done
}

shoot() {
  x_call import -window "$window" "$scratch/shot.png" || fail "no screenshot of the window"
}

pixel() {
  convert "$scratch/shot.png" -format "%[fx:int(255*p{$1,$2}.r)] %[fx:int(255*p{$1,$2}.g)] %[fx:int(255*p{$1,$2}.b)]" info:
}

count() {
  convert "$scratch/shot.png" -crop "$1" -fx "$2 ? 1 : 0" -format "%[fx:int(mean*w*h)]" info:
}

# The key is pressed in the engine's window itself, so that no other window
# that has the focus gets it, and held for a while: the engine polls key
# states once a frame, and a press released within one slow frame (a loaded
# machine, a sanitized build) would never be seen. It is released without
# naming the window: the key may have ended the engine, and a failed release
# would leave it held on the X server, repeating into later tests' windows.
tap() {
  x_call xdotool keydown --window "$window" "$1" 2>/dev/null
  sleep 0.3
  x_call xdotool keyup "$1" 2>/dev/null
}

fail_on_logged() {
  if grep -E "^(WARNING|ERROR|FATAL):($1)" "$log"; then
    fail "the game logged warnings or errors"
  fi
}
