#!/usr/bin/env bash
# Runs the tile-seams game (tools/test/tile_seams, its picture and tile maps
# written by tile_seams_art.py and compiled by the content tool at build
# time) on the engine under the test's X display, and checks by the pixels
# of its window that tile maps at fractional positions and non-integer
# scales, filtered linearly and nearest, show only their tiles' own colours
# at every tile border: each pixel has the pure red or blue of the cell it
# lies in (the green clear colour outside the maps), never a mix or the
# other colour that sampling across into the next tile of the picture would
# give. One map's tiles come from a picture 16384 pixels wide, whose tiles
# with their margins the content tool lays out in other columns: they must
# draw as well. With QE_SEAMS_SHOT set, the window's photograph is copied to
# that file.
#
#   test_tile_seams.sh QEENGINE PROJECTC
#
# Without a display it reports itself skipped (exit 77).
engine=$1
project=$2
test_name=test_tile_seams
source "$(dirname "${BASH_SOURCE[0]}")/engine_window_test.sh"

# The maps of main/main.collection: name, origin x and y, scale, tile side
# (the map "wide" draws tiles of 16 x 16 from a picture 16384 pixels wide).
# The 240 rows high window shows world y 0 at its bottom row.
maps="linear_a 12.25 150.5 1.37 8
linear_b 100.5 150.5 1.5 8
linear_c 190.75 140.25 2.6 8
linear_d 340.3 160.7 0.77 8
nearest_a 12.25 40.5 1.37 8
nearest_b 100.5 40.5 1.5 8
nearest_c 190.75 30.25 2.6 8
nearest_d 340.3 50.7 0.77 8
wide 395.5 100.25 0.75 16"

# "NAME X Y COLOUR" for the middle of each map's top-left cell (red) and of
# the cell below it (blue): the top row of cells at y 3.
probes=$(echo "$maps" | awk '{
  x = int($2 + $5 / 2 * $4); printf "%s %d %d 255 0 0\n", $1, x, int(240 - ($3 + 3.5 * $5 * $4));
  printf "%s %d %d 0 0 255\n", $1, x, int(240 - ($3 + 2.5 * $5 * $4)) }')

# Whether the photograph shows every map: the probes hold their colours.
drawn() {
  local name x y r g b
  while read -r name x y r g b; do
    [ "$(pixel "$x" "$y")" = "$r $g $b" ] || return 1
  done <<<"$probes"
}

start_engine
find_window
deadline=$((SECONDS + 60))
until shoot && drawn; do
  [ "$SECONDS" -lt "$deadline" ] || break
  kill -0 "$pid" 2>/dev/null || fail "the engine ended before it drew the maps"
  sleep 0.1
done
[ -n "${QE_SEAMS_SHOT:-}" ] && cp "$scratch/shot.png" "$QE_SEAMS_SHOT"
drawn || fail "the maps are not drawn where they stand within 60 s"

# Every pixel shows the colour of the cell its centre lies in, or the clear
# colour outside the maps; a centre within a thousandth of a pixel of a
# border may take either side's. Cell colours from the top row of cells
# down, as tile_seams_art.py lays them out (tiles 0 and 3 red, 1 and 2 blue;
# in the map "wide" tiles 1020 to 1023).
wrong=$(convert "$scratch/shot.png" txt:- | awk -v maps="$maps" '
  function floor(v) { return v == int(v) || v > 0 ? int(v) : int(v) - 1 }
  BEGIN {
    n = split(maps, fields, /[ \n]+/) / 5
    for (m = 0; m < n; ++m) {
      name[m] = fields[5 * m + 1]; x0[m] = fields[5 * m + 2]; y0[m] = fields[5 * m + 3]
      cell[m] = fields[5 * m + 5] * fields[5 * m + 4]
    }
    rows[3] = "RRRRRR"; rows[2] = "BBBBBB"; rows[1] = "BRRBBR"; rows[0] = "RBBRRB"
    letter["#FF0000"] = "R"; letter["#0000FF"] = "B"; letter["#00FF00"] = "G"
    near[0] = -0.001; near[1] = 0.001
  }
  /^#/ { next }
  {
    split($1, at, /[,:]/)
    allowed = ""; where = "background"
    for (a = 0; a < 2; ++a)
      for (b = 0; b < 2; ++b) {
        x = at[1] + 0.5 + near[a]; y = 240 - (at[2] + 0.5) + near[b]; colour = "G"
        for (m = 0; m < n; ++m) {
          i = floor((x - x0[m]) / cell[m]); j = floor((y - y0[m]) / cell[m])
          if (i >= 0 && i < 6 && j >= 0 && j < 4) { colour = substr(rows[j], i + 1, 1); where = name[m] " cell " i ", " j }
        }
        allowed = allowed colour
      }
    got = substr($3, 1, 7)
    if (!(got in letter) || index(allowed, letter[got]) == 0) print where ": " at[1] ", " at[2] " is " got
  }')
[ -z "$wrong" ] || fail "$(echo "$wrong" | wc -l) pixels show no colour of their cell, such as:
$(echo "$wrong" | head -n 10)
in the maps:
$(echo "$wrong" | cut -d" " -f1 | sort | uniq -c)"

fail_on_logged "GAMEOBJECT|SCRIPT|RESOURCE|RENDER|GAMESYS"
echo "test_tile_seams: ok"
