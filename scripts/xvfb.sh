#!/usr/bin/env bash
# Runs a command with a private virtual X server (Xvfb) for the window tests:
#     bash scripts/xvfb.sh COMMAND [ARG]...
# Picks a free display number from 99 up, exports DISPLAY, runs the command,
# stops the server and exits with the command's status. Without Xvfb on the
# machine the command runs without a display (window tests then skip).
set -uo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "xvfb: Xvfb not found; running without a display" >&2
  unset DISPLAY
  exec "$@"
fi

display=""
for n in $(seq 99 199); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    display=$n
    break
  fi
done
if [ -z "$display" ]; then
  echo "xvfb: no free display number between 99 and 199" >&2
  exit 1
fi

Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
stop_xvfb() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap stop_xvfb EXIT INT TERM

# The server is ready once its socket accepts a client.
ready=0
for _ in $(seq 1 100); do
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    break
  fi
  if [ -S "/tmp/.X11-unix/X$display" ] && DISPLAY=":$display" xdotool getdisplaygeometry >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "xvfb: the server on :$display did not start" >&2
  exit 1
fi

export DISPLAY=":$display"
echo "xvfb: display $DISPLAY"
"$@"
