#!/usr/bin/python3
"""Writes the picture and the tile maps of the tile-seams game
(tools/test/tile_seams) into a folder the content tool reads beside the
game's sources:

    tile_seams_art.py OUT_DIR

- art/tiles.png, 16 x 16: four tiles of 8 x 8, pure red and pure blue in a
  checker (tile 0 red, 1 blue, 2 blue, 3 red), so that each tile's
  neighbours in the picture, across and down, have the other colour.
- main/linear.tilemap and main/nearest.tilemap: the same 6 x 4 cells with
  the built-in tile map material and with /main/nearest.material. From the
  top row down: red tiles side by side, blue tiles side by side, a row
  where red meets red, red meets blue and blue meets blue, and a row of
  tiles flipped and turned each another way.
- art/wide.png, 16384 x 16: 1024 tiles of 16 x 16 in one row, white but
  for the last four, red, blue, blue, red, and main/wide.tilemap: the same
  cells with those four tiles, with the built-in material. Cut into
  tiles with a margin around each in the picture's columns, the picture
  of the tile source would be 18432 pixels wide, more than a device may
  take: the tool lays the tiles out in other columns."""
import os
import sys

from pngfile import write_png

RED, BLUE, WHITE = (255, 0, 0, 255), (0, 0, 255, 255), (255, 255, 255, 255)


def cells(first=0):
    rows = {3: [(x % 2 * 3, "") for x in range(6)],
            2: [(1 + x % 2, "") for x in range(6)],
            1: [((x + 2) % 4, "") for x in range(6)],
            0: [(x % 4, " h_flip: %d v_flip: %d rotate90: %d" % (x % 2, x // 2 % 2, x // 4)) for x in range(6)]}
    return "".join("  cell { x: %d y: %d tile: %d%s }\n" % (x, y, first + tile, flags)
                   for y, row in sorted(rows.items(), reverse=True) for x, (tile, flags) in enumerate(row))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    write_png(os.path.join(out, "art", "tiles.png"), 16, 16, lambda x, y: RED if x // 8 == y // 8 else BLUE)
    write_png(os.path.join(out, "art", "wide.png"), 16384, 16,
              lambda x, y: (RED, BLUE, BLUE, RED)[x // 16 - 1020] if x >= 16 * 1020 else WHITE)
    os.makedirs(os.path.join(out, "main"), exist_ok=True)
    for name, tiles, first, material in (("linear", "tiles", 0, "/builtins/materials/tile_map.material"),
                                         ("nearest", "tiles", 0, "/main/nearest.material"),
                                         ("wide", "wide", 1020, "/builtins/materials/tile_map.material")):
        with open(os.path.join(out, "main", name + ".tilemap"), "w") as fh:
            fh.write('tile_set: "/art/%s.textureset"\nmaterial: "%s"\nlayers {\n  id: "cells" z: 0\n%s}\n'
                     % (tiles, material, cells(first)))


if __name__ == "__main__":
    main()
