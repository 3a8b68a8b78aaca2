#!/usr/bin/env python3
"""The pictures of the replace test game, written into the folder given:
art/red.png and art/green.png (16 x 16, opaque) and art/halves.png
(32 x 16: the left half red, the right half green)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "test"))
from pngfile import write_png  # noqa: E402

RED = (255, 0, 0, 255)
GREEN = (0, 255, 0, 255)


def main(out):
    art = os.path.join(out, "art")
    write_png(os.path.join(art, "red.png"), 16, 16, lambda x, y: RED)
    write_png(os.path.join(art, "green.png"), 16, 16, lambda x, y: GREEN)
    write_png(os.path.join(art, "halves.png"), 32, 16, lambda x, y: RED if x < 16 else GREEN)


if __name__ == "__main__":
    main(sys.argv[1])
