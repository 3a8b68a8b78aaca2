#!/usr/bin/env bash
# Runs the engine on render_game under the test's X display and checks where
# the default render script draws text: a label on a game object moves with
# the camera (it lies in the window's left half, where the camera shows its
# world position, and nowhere else), while a GUI text node stays at its
# window position and keeps its node's place among the GUI's boxes (over a
# box before it, under a box after it or in a higher layer).
#
#   test_render_script.sh QEENGINE PROJECTC
#
# Without a display it reports itself skipped (exit 77).
engine=$1
project=$2
test_name=test_render_script
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/test/engine_window_test.sh"

start_engine
wait_for "render test: ready" 30
find_window

# In the 320 x 240 window (crops WxH+X+Y, y = 0 the top row).
yellow="(r>0.7 && g>0.7 && b<0.3)"
cyan="(r<0.3 && g>0.7 && b>0.7)"
# The label's text around window (80, 120): world x 480 seen from a camera
# at x 560; the GUI text around window (240, 60) from the bottom, 180 from
# the top. The font is generated at run time and its glyphs reach the
# window a frame or so after the text is first drawn: the photograph is taken
# again until both texts show.
for _ in $(seq 1 50); do
  shoot
  label=$(count 160x60+0+90 "$yellow")
  hud=$(count 120x50+180+155 "$cyan")
  [ "$label" -gt 40 ] && [ "$hud" -gt 20 ] && break
  sleep 0.2
done
[ "$label" -gt 40 ] || fail "no label text where the camera shows it ($label yellow pixels at window x 0 to 160)"
stray=$(count 160x240+160+0 "$yellow")
[ "$stray" -eq 0 ] || fail "label text in the window's right half ($stray yellow pixels): not drawn through the camera"
# The GUI texts in their boxes: the one at (240, 60) over its panel; around
# (80, 60) under the shade after it; around (240, 180) under the box of the
# higher layer.
[ "$hud" -gt 20 ] || fail "no GUI text at its window position ($hud cyan pixels)"
shaded=$(count 120x50+20+155 "$cyan")
[ "$shaded" -eq 0 ] || fail "GUI text over the box after it in the tree ($shaded cyan pixels)"
behind=$(count 120x50+180+35 "$cyan")
[ "$behind" -eq 0 ] || fail "GUI text over the box of a higher layer ($behind cyan pixels)"

fail_on_logged "GAMEOBJECT|SCRIPT|RESOURCE|RENDER|GAMESYS|FONT"
echo "test_render_script: ok"
