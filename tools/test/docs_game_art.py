#!/usr/bin/python3
"""Writes the pictures and the font of the docs game (tools/test/docs_game)
into a folder the content tool reads beside the game's sources:

    docs_game_art.py FONT OUT_DIR

- art/hero.png, 128 x 64: two 64 x 64 tiles of a tile source, each an
  opaque square of 32 x 32 (tile 0 red, tile 1 orange) in a band 8 pixels
  wide of white at half alpha (128), in a band 8 pixels wide of white at
  alpha 0: straight alpha, as picture editors save it. Drawn right, the
  outer band shows the background and the inner one white blended half over
  it; drawn with the straight colours where premultiplied ones belong, both
  bands come out white.
- art/spark.png, 16 x 16: a soft white dot for the particles.
- fonts/game.ttf: a copy of FONT."""
import os
import shutil
import sys

from pngfile import write_png


CORES = [(200, 0, 0, 255), (255, 140, 0, 255)]


def hero(x, y):
    tile, x = divmod(x, 64)
    ring = min(x, y, 63 - x, 63 - y)
    if ring < 8:
        return (255, 255, 255, 0)
    if ring < 16:
        return (255, 255, 255, 128)
    return CORES[tile]


def spark(x, y):
    d = ((x - 7.5) ** 2 + (y - 7.5) ** 2) ** 0.5
    return (255, 255, 255, max(0, min(255, int(255 * (1.0 - d / 8.0) * 1.5))))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    font, out = sys.argv[1], sys.argv[2]
    write_png(os.path.join(out, "art", "hero.png"), 128, 64, hero)
    write_png(os.path.join(out, "art", "spark.png"), 16, 16, spark)
    os.makedirs(os.path.join(out, "fonts"), exist_ok=True)
    shutil.copyfile(font, os.path.join(out, "fonts", "game.ttf"))


if __name__ == "__main__":
    main()
