#!/usr/bin/env bash
# The shell window tests photograph the screen where the engine's window
# lies, so each must run on an X server no other test draws on: a probe that
# sources engine_window_test.sh, as they do, must find a display other than
# every display of the test run, with no window mapped on it but its own.
# The input lock of that display is the test's own: a process left holding
# the lock of an earlier server of the same display number does not stall
# it, and the engine it starts does not hold it.
#
#   test_window_test_display.sh
#
# Without a display it reports itself skipped (exit 77).
set -uo pipefail
if [ -z "${DISPLAY:-}" ]; then
  echo "test_window_test_display: no display; skipped"
  exit 77
fi
timeout -k 2 20 xdotool getdisplaygeometry >/dev/null 2>&1
case $? in
  0) ;;
  124 | 137) echo "test_window_test_display: the X server on $DISPLAY did not answer within 20 s"; exit 1 ;;
  *) echo "test_window_test_display: no display; skipped"; exit 77 ;;
esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
probe=$(mktemp -d)
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$probe"' EXIT

# A stand-in engine: lists the files it holds open in the game log.
cat >"$probe/engine" <<'ENGINE'
#!/usr/bin/env bash
{ ls -l "/proc/$$/fd"; echo "engine: up"; } >"${1#--config=project.log_dir=}/log.txt"
exec sleep 60
ENGINE
chmod +x "$probe/engine"
cat >"$probe/probe.sh" <<PROBE
test_name=probe
engine=$probe/engine
project=none
source "$here/engine_window_test.sh"
echo "display \$DISPLAY"
root=\$(timeout -k 2 20 xdotool search --maxdepth 0 --name '' 2>/dev/null)
echo "windows \$(timeout -k 2 20 xdotool search --onlyvisible --name '' 2>/dev/null | grep -cvx "\$root")"
start_engine
wait_for "engine: up" 30
grep -F qe_xinput "\$log" | sed 's/^/engine holds /'
echo "probe: done"
PROBE

# The probe's server starts from a free display number whose input lock a
# process holds, as one left from an earlier server of that number would.
# Another test run may take that number first: the probe then runs on
# another, and the case is tried again on another number.
for attempt in 1 2 3; do
  first=$((150 + RANDOM % 40))
  while [ -e "/tmp/.X$first-lock" ] || [ -e "/tmp/.X11-unix/X$first" ]; do
    first=$((first + 1))
  done
  lock="/tmp/qe_xinput_:$first.lock"
  (flock 8 && exec sleep 300) 8>"$lock" &
  holder=$!
  for _ in $(seq 1 100); do
    flock -n "$lock" true || break
    sleep 0.1
  done
  out=$(QE_XVFB_FIRST=$first timeout -k 5 150 bash "$probe/probe.sh" 2>&1)
  status=$?
  kill "$holder" 2>/dev/null
  holder=""
  display=$(sed -n 's/^display //p' <<<"$out")
  [ -n "$display" ] || { echo "test_window_test_display: the probe found no display"; echo "$out"; exit 1; }
  for shared in $DISPLAY ${QE_TEST_DISPLAYS:-}; do
    if [ "$display" = "$shared" ]; then
      echo "test_window_test_display: the probe ran on $display, a display other tests share"
      exit 1
    fi
  done
  [ "$display" = ":$first" ] && break
  if [ "$attempt" -eq 3 ]; then
    echo "test_window_test_display: the probe ran on $display, not on :$first, three times: other servers took the numbers"
    exit 1
  fi
done
windows=$(sed -n 's/^windows //p' <<<"$out")
if [ "$windows" != 0 ]; then
  echo "test_window_test_display: $windows windows are mapped on the probe's display $display"
  exit 1
fi
if ! grep -qx "probe: done" <<<"$out"; then
  echo "test_window_test_display: the probe on $display did not finish (status $status) while a process held the input lock of an earlier server of that number"
  echo "$out"
  exit 1
fi
if grep -q "^engine holds" <<<"$out"; then
  echo "test_window_test_display: the engine a window test starts holds the display's input lock:"
  grep "^engine holds" <<<"$out"
  exit 1
fi
echo "test_window_test_display: ok (the probe ran on $display)"
