#!/usr/bin/env bash
# Runs the compiled demo game on the engine under the test's X display and
# checks what it logs and draws: the start, a timer step, a bounce answered
# by go.animate's callback, crates landing with their sound started, the
# player walking on the Right key with its sprite's colour where it stands,
# the flame's particles, the score label's text and the HUD's panel and
# button in the window, a key press
# changing the colour, and Escape ending the engine with exit code 0 after
# the scripts' final.
#
#   test_demo.sh QEENGINE PROJECTC
#
# Without a display it reports itself skipped (exit 77).
engine=$1
project=$2
test_name=test_demo
source "$(dirname "${BASH_SOURCE[0]}")/engine_window_test.sh"

start_engine

wait_for "controller: init" 30
wait_for "controller: mover bounced (1 so far)" 20
wait_for "controller: colour 2 (timer" 20

find_window

# Presses key $1 until the game log holds $2 (three tries of 5 s).
press_until() {
  for _ in 1 2 3; do
    tap "$1"
    for _ in $(seq 1 50); do
      grep -qF -- "$2" "$log" 2>/dev/null && return 0
      sleep 0.1
    done
  done
  fail "no '$2' in the game log after pressing $1 three times"
}
# A crate lands: sparks and its sound are started.
wait_for "crate: landed" 20
grep -F "crate: landed" "$log" | grep -qF "bump sound" || fail "the landing crate did not start its sound"

# The player walks right while the key is held and reports where it is; its
# sprite (orange) covers the window pixel a little above its centre.
x_call xdotool keydown --window "$window" Right 2>/dev/null
for _ in $(seq 1 60); do
  grep -qF "player: at" "$log" 2>/dev/null && break
  sleep 0.1
done
x_call xdotool keyup Right 2>/dev/null
sleep 0.5
where=$(grep -F "player: at" "$log" | tail -n 1)
[ -n "$where" ] || fail "the player did not report walking on the Right key"
# Its place once it has stopped, in window pixels from the bottom left.
shoot
stop=$(grep -F "player: stopped at" "$log" | tail -n 1)
[ -n "$stop" ] || fail "the player did not report stopping"
read -r wx wy <<<"$(echo "$stop" | sed -E 's/.*window ([0-9-]+), ([0-9-]+).*/\1 \2/')"
read -r r g b <<<"$(pixel "$wx" $((640 - wy - 2)))"
[ "$r" -gt 190 ] && [ "$g" -gt 80 ] && [ "$g" -lt 190 ] && [ "$b" -lt 90 ] ||
  fail "the player's pixel at $wx, $((640 - wy - 2)) is $r $g $b, not its orange ($stop)"

# The score label's text (yellow ink) lies right-aligned near the top right.
ink=$(count 300x40+640+90 "(r>0.8 && g>0.7 && b<0.6)")
[ "$ink" -gt 40 ] || fail "no text of the score label in the window ($ink ink pixels)"
# The flame on the brick column (the particle effect): warm sparks above it.
flame=$(count 80x90+696+360 "(r>0.6 && r>b+0.3)")
[ "$flame" -gt 15 ] || fail "no flame particles above the brick column ($flame warm pixels)"
# The HUD's panel (blue) and its button (green).
read -r r g b <<<"$(pixel 300 20)"
[ "$b" -gt "$r" ] && [ "$b" -gt 60 ] || fail "the HUD panel's pixel is $r $g $b, not blue"
read -r r g b <<<"$(pixel 790 60)"
[ "$g" -gt 120 ] && [ "$g" -gt $((r + 40)) ] && [ "$g" -gt $((b + 40)) ] || fail "the HUD button's pixel is $r $g $b, not green"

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
fail_on_logged "GAMEOBJECT|SCRIPT|RESOURCE|RENDER|GAMESYS"
echo "test_demo: ok"
