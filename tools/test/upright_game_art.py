#!/usr/bin/python3
"""Writes the pictures of the upright game (tools/test/upright_game) into a
folder the content tool reads beside the game's sources:

    upright_game_art.py OUT_DIR

- art/two.png, 64 x 64: its top half red, its bottom half blue.
- art/four.png, 64 x 64: four bands 16 rows high, from the top red, green,
  blue and yellow (cut into two tiles of 64 x 32: red over green, blue over
  yellow)."""
import os
import sys

from pngfile import write_png

RED, GREEN, BLUE, YELLOW = (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (255, 255, 0, 255)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    write_png(os.path.join(out, "art", "two.png"), 64, 64, lambda x, y: RED if y < 32 else BLUE)
    write_png(os.path.join(out, "art", "four.png"), 64, 64, lambda x, y: (RED, GREEN, BLUE, YELLOW)[y // 16])


if __name__ == "__main__":
    main()
