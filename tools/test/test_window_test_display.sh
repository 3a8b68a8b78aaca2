#!/usr/bin/env bash
# The shell window tests photograph the screen where the engine's window
# lies, so each must run on an X server no other test draws on: a probe that
# sources engine_window_test.sh, as they do, must find a display other than
# every display of the test run, with no window mapped on it but its own.
#
#   test_window_test_display.sh
#
# Without a display it reports itself skipped (exit 77).
set -uo pipefail
if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "test_window_test_display: no display; skipped"
  exit 77
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.sh" <<PROBE
test_name=probe
engine=true
project=none
source "$here/engine_window_test.sh"
echo "display \$DISPLAY"
root=\$(xdotool search --maxdepth 0 --name '' 2>/dev/null)
echo "windows \$(xdotool search --onlyvisible --name '' 2>/dev/null | grep -cvx "\$root")"
PROBE
out=$(bash "$probe/probe.sh" 2>&1)
display=$(sed -n 's/^display //p' <<<"$out")
windows=$(sed -n 's/^windows //p' <<<"$out")
[ -n "$display" ] || { echo "test_window_test_display: the probe found no display"; echo "$out"; exit 1; }
for shared in $DISPLAY ${QE_TEST_DISPLAYS:-}; do
  if [ "$display" = "$shared" ]; then
    echo "test_window_test_display: the probe ran on $display, a display other tests share"
    exit 1
  fi
done
if [ "$windows" != 0 ]; then
  echo "test_window_test_display: $windows windows are mapped on the probe's display $display"
  exit 1
fi
echo "test_window_test_display: ok (the probe ran on $display)"
