#!/usr/bin/env bash
# Runs the engine on own_text_game, built without the built-ins, which brings
# its own /builtins/fonts/text.material (tagged "mine"). Its render script
# draws the "mine" pass where things stand and the "gui" and "text" passes
# 160 pixels to the right. With the built-ins unmounted (the default) the
# label and the GUI text draw in the game's material, in the left half,
# from the start; with qeengine.unload_builtins 0 the engine's copy serves
# the path: the label draws in its "text" pass and the GUI text in the
# "gui" pass through the GUI variant, both in the right half.
#
#   test_own_text_material.sh QEENGINE PROJECTC
#
# Without a display it reports itself skipped (exit 77).
engine=$1
project=$2
test_name=test_own_text_material
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/test/engine_window_test.sh"

# In the 320 x 240 window (crops WxH+X+Y, y = 0 the top row): the label
# around window (80, 180) from the bottom, 60 from the top; the GUI text
# around (80, 60) from the bottom, 180 from the top; each 160 pixels to the
# right when drawn in the "gui" or "text" pass.
yellow="(r>0.7 && g>0.7 && b<0.3)"
cyan="(r<0.3 && g>0.7 && b>0.7)"

# Photographs until the label and the GUI text show in the crops $1 and $2
# (the font's glyphs reach the window a frame or so after the text is first
# drawn), for at most 10 s.
shoot_texts() {
  for _ in $(seq 1 50); do
    shoot
    label=$(count "$1" "$yellow")
    hud=$(count "$2" "$cyan")
    [ "$label" -gt 40 ] && [ "$hud" -gt 40 ] && return 0
    sleep 0.2
  done
}

left_label=160x80+0+20
left_hud=160x80+0+140
right_label=160x80+160+20
right_hud=160x80+160+140

start_engine
wait_for "own text test: ready" 30
find_window
shoot_texts "$left_label" "$left_hud"
[ "$label" -gt 40 ] || fail "the label is not drawn in the game's text material ($label yellow pixels where the \"mine\" pass puts it)"
[ "$hud" -gt 40 ] || fail "the GUI text is not drawn in the game's text material ($hud cyan pixels where the \"mine\" pass puts it)"
stray=$(($(count "$right_label" "$yellow") + $(count "$right_hud" "$cyan")))
[ "$stray" -eq 0 ] || fail "text drawn in the \"gui\" or \"text\" pass ($stray pixels): the engine's text material served the game's path"
fail_on_logged "GAMEOBJECT|SCRIPT|RESOURCE|RENDER|GAMESYS|FONT"
stop_engine

start_engine --config=qeengine.unload_builtins=0
wait_for "own text test: ready" 30
find_window
shoot_texts "$right_label" "$right_hud"
[ "$label" -gt 40 ] || fail "with the built-ins kept, the label is not drawn in the engine's text material ($label yellow pixels where the \"text\" pass puts it)"
[ "$hud" -gt 40 ] || fail "with the built-ins kept, the GUI text is not drawn in the GUI variant ($hud cyan pixels where the \"gui\" pass puts it)"
fail_on_logged "GAMEOBJECT|SCRIPT|RESOURCE|RENDER|GAMESYS|FONT"
echo "test_own_text_material: ok"
