#!/usr/bin/env bash
# Runs the upright game (tools/test/upright_game, its pictures drawn by
# upright_game_art.py and compiled by the content tool at build time) on the
# engine under the test's X display, and checks by the pixels of its window
# that every way a picture reaches the window shows it the right way up: the
# red half of art/two.png above its blue half, the bands of art/four.png red,
# green, blue, yellow from the top. With QE_UPRIGHT_SHOT set, the window's
# photograph is copied to that file.
#
#   test_upright_game.sh QEENGINE PROJECTC
#
# Without a display it reports itself skipped (exit 77).
engine=$1
project=$2
test_name=test_upright_game
source "$(dirname "${BASH_SOURCE[0]}")/engine_window_test.sh"

red="(r>0.9 && g<0.1 && b<0.1)"
green="(r<0.1 && g>0.9 && b<0.1)"
blue="(r<0.1 && g<0.1 && b>0.9)"
yellow="(r>0.9 && g>0.9 && b<0.1)"
grey="(abs(r-0.5)<0.03 && abs(g-0.5)<0.03 && abs(b-0.5)<0.03)"

# Checks that the W x H block at X, Y of the photograph (y = 0 its top row)
# is all of one colour: "block WHAT W H X Y COLOUR".
block() {
  local n
  n=$(count "$2x$3+$4+$5" "$6")
  [ "$n" -eq $(($2 * $3)) ] || fail "$1: only $n of the $2 x $3 pixels at $4, $5 are $6"
}

# Checks a 64 wide picture whose left edge is window x $2 and whose top row
# is window row $3: red in its top half ($4 rows high, default 32), blue in
# its bottom half. Two rows are left out at each colour edge for filtering.
upright() {
  local half=${4:-32}
  block "$1 (top half)" 60 $((half - 4)) $(($2 + 2)) $(($3 + 2)) "$red"
  block "$1 (bottom half)" 60 $((half - 4)) $(($2 + 2)) $(($3 + half + 2)) "$blue"
}

start_engine
wait_for "upright: ready" 30
find_window
shoot
[ -n "${QE_UPRIGHT_SHOT:-}" ] && cp "$scratch/shot.png" "$QE_UPRIGHT_SHOT"

# The top row: world y 368 to 432 is window rows 48 to 111.
upright "sprite on a tile-source frame" 8 48
upright "sprite on an atlas frame made by resource.create_atlas" 88 48
block "the atlas frame of the picture's top half" 60 28 170 66 "$red"
block "above the atlas frame of the top half" 64 14 168 48 "$grey"
block "below the atlas frame of the top half" 64 14 168 98 "$grey"
block "the trimmed frame's middle (top)" 32 28 264 50 "$red"
block "the trimmed frame's middle (bottom)" 32 28 264 82 "$blue"
block "the trimmed frame's cut corner" 6 6 249 49 "$grey"
block "slice-9 sprite (top border)" 92 12 330 50 "$red"
block "slice-9 sprite (top of the middle)" 92 12 330 66 "$red"
block "slice-9 sprite (bottom of the middle)" 92 12 330 82 "$blue"
block "slice-9 sprite (bottom border)" 92 12 330 98 "$blue"
upright "mesh" 440 48
upright "model" 520 48

# The GUI: y 208 to 272 is window rows 208 to 271.
upright "GUI box with a plain texture" 8 208
upright "GUI box with a flipbook" 88 208
upright "GUI box with a picture of gui.new_texture" 168 208
upright "GUI pie node with a plain texture" 328 208
# The automatic box: 64 x 32 (window rows 224 to 255), red over green.
grep -qF "upright: auto size 64 x 32" "$log" || fail "the automatic box's size is not 64 x 32: $(grep -F 'auto size' "$log")"
block "automatic GUI box (red half)" 60 12 250 226 "$red"
block "automatic GUI box (green half)" 60 12 250 242 "$green"
block "above the automatic GUI box" 64 14 248 208 "$grey"
block "below the automatic GUI box" 64 14 248 258 "$grey"

# The tile map: world y 68 to 132 is window rows 348 to 411, four bands of 16.
block "tile map (red band)" 60 12 10 350 "$red"
block "tile map (green band)" 60 12 10 366 "$green"
block "tile map (blue band)" 60 12 10 382 "$blue"
block "tile map (yellow band)" 60 12 10 398 "$yellow"

fail_on_logged "GAMEOBJECT|SCRIPT|RESOURCE|RENDER|GAMESYS|GUI"
echo "test_upright_game: ok"
