#!/usr/bin/env bash
# Runs the docs game (tools/test/docs_game, written from docs/ alone and
# compiled by the content tool at build time) on the engine under the test's
# X display, and checks by the pixels of its window and by input that it
# draws and reacts as the docs say:
# - the hero, a sprite from a tile source whose picture has straight-alpha
#   edges: its tile (the orange one, not the red), an edge of alpha 0 that
#   shows the background, and an edge of half alpha no brighter than white
#   blended half over the background (premultiplied colours drawn right);
# - the walker's label, in the world through the camera that rides on the
#   walker: at the window's centre before and after the walker steps 160 to
#   the right on the Right key, while the hero and the particles move 160
#   to the left in the window and the HUD's text stays where it was;
# - the torch's particles, in their magenta;
# - the HUD's button, grey until a click with no time between press and
#   release turns it green.
#
#   test_docs_game.sh QEENGINE PROJECTC
#
# Without a display it reports itself skipped (exit 77).
engine=$1
project=$2
test_name=test_docs_game
source "$(dirname "${BASH_SOURCE[0]}")/engine_window_test.sh"

# Colours (r, g, b from 0 to 1) of what the game draws.
orange="(r>0.9 && g>0.4 && g<0.7 && b<0.2)"
yellow="(r>0.7 && g>0.7 && b<0.3)"
cyan="(r<0.3 && g>0.7 && b>0.7)"
magenta="(r>0.6 && g<0.4 && b>0.6)"

# Checks the hero standing in the window at x $1 (its centre; y 240), 64 x
# 64: the orange core, the outer band of alpha 0 (window x $1 - 28) as the
# background, the band of alpha 128 (window x $1 - 20) as white blended half
# over it.
check_hero() {
  local x=$1 r g b
  read -r r g b <<<"$(pixel "$x" 240)"
  [ "$r" -gt 230 ] && [ "$g" -gt 110 ] && [ "$g" -lt 170 ] && [ "$b" -lt 40 ] ||
    fail "the hero's centre at $x, 240 is $r $g $b, not the orange of tile 1"
  local br bg bb
  read -r br bg bb <<<"$(pixel 20 470)"
  read -r r g b <<<"$(pixel $((x - 28)) 240)"
  for c in "$r $br" "$g $bg" "$b $bb"; do
    set -- $c
    [ $(($1 - $2)) -le 3 ] && [ $(($2 - $1)) -le 3 ] ||
      fail "the hero's edge of alpha 0 at $((x - 28)), 240 is $r $g $b, not the background $br $bg $bb"
  done
  read -r r g b <<<"$(pixel $((x - 20)) 240)"
  for c in "$r $br" "$g $bg" "$b $bb"; do
    set -- $c
    # White at alpha 128 over the background: 128 + (255 - 128) / 255 of it.
    local blend=$((128 + $2 * 127 / 255))
    [ "$1" -le $((blend + 6)) ] && [ "$1" -ge $((blend - 10)) ] ||
      fail "the hero's edge of alpha 128 at $((x - 20)), 240 is $r $g $b; white blended half over $br $bg $bb is about $blend"
  done
}

# Checks the label at the window's centre and nowhere else, and the HUD's
# text; sets $hud to how many pixels of the HUD's text there are.
check_texts() {
  local label stray
  label=$(count 240x60+200+130 "$yellow")
  [ "$label" -gt 40 ] || fail "no label text around the window's centre, 320, 160 ($label yellow pixels)"
  # Drawn in window pixels instead, the label would stand at the walker's
  # world x in the same rows.
  stray=$(( $(count 640x60+0+130 "$yellow") - label ))
  [ "$stray" -eq 0 ] || fail "label text away from the window's centre ($stray yellow pixels in its rows)"
  hud=$(count 160x60+20+10 "$cyan")
  [ "$hud" -gt 20 ] || fail "no HUD text at the window's top left ($hud cyan pixels)"
}

# Checks the particles around window x $1 (y 300 to 380) and none around $2.
check_particles() {
  local here there
  here=$(count 80x120+$(($1 - 40))+260 "$magenta")
  [ "$here" -gt 30 ] || fail "no particles around $1, 340 ($here magenta pixels)"
  there=$(count 80x120+$(($2 - 40))+260 "$magenta")
  [ "$there" -eq 0 ] || fail "particles left around $2, 340 ($there magenta pixels)"
}

# The button's colour at its centre (window 560, 420) is grey ($1 = grey)
# or green.
check_button() {
  local r g b
  read -r r g b <<<"$(pixel 560 420)"
  if [ "$1" = grey ]; then
    [ "$r" -gt 110 ] && [ "$r" -lt 145 ] && [ "$g" -gt 110 ] && [ "$g" -lt 145 ] ||
      fail "the button at 560, 420 is $r $g $b, not grey"
  else
    [ "$g" -gt 200 ] && [ "$r" -lt 60 ] && [ "$b" -lt 60 ] || fail "the button at 560, 420 is $r $g $b, not green after the click"
  fi
}

start_engine
wait_for "walker: ready at 160" 30
find_window

# The walker at world x 160 in the window's centre: the hero (world 80)
# at window x 240, the torch (world 300) at 460.
shoot
check_hero 240
check_texts
hud_before=$hud
check_particles 460 300
check_button grey

# The walker steps to world x 320: the world moves 160 to the left in the
# window.
tap Right
wait_for "walker: arrived at 320" 10
sleep 0.2
shoot
check_hero 80
[ "$(count 64x64+208+208 "$orange")" -eq 0 ] || fail "the hero is still at window x 240 after the camera moved"
check_texts
[ "$hud" -eq "$hud_before" ] || fail "the HUD's text changed as the camera moved ($hud_before, then $hud cyan pixels)"
check_particles 300 460
check_button grey

# A click whose press and release come at once, on the button.
x_call xdotool mousemove --window "$window" 560 420 mousedown 1 mouseup 1 2>/dev/null
wait_for "hud: button clicked" 10
sleep 0.2
shoot
check_button green

fail_on_logged "GAMEOBJECT|SCRIPT|RESOURCE|RENDER|GAMESYS|FONT|PARTICLE|GUI"
echo "test_docs_game: ok"
