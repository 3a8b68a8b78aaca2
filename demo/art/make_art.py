#!/usr/bin/python3
"""Writes the demo's art at build time: pictures, their texture sets, the
level's tile map (from the text drawing level.txt), a short sound, and a copy
of a TrueType font from the system's fonts.

    make_art.py LEVEL_TXT FONT_TTF OUTPUT_DIR

Every picture is drawn here from a few shapes and colours, so no binary file
needs to live in the source tree. The output folder's files are sources of the
content tool (qecontent.py --extra-source), under the same resource paths as
the demo's own folder.
"""
import math
import os
import shutil
import struct
import sys
import wave
import zlib

TILE = 32


def write_png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a), y = 0 the top row."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def shade(color, k):
    return tuple(max(0, min(255, int(c * k))) for c in color[:3]) + (color[3] if len(color) > 3 else 255,)


# Tiles, left to right: grass over earth, earth, brick, stone ledge.
GRASS, EARTH, BRICK, MORTAR, STONE = (70, 170, 60), (120, 80, 45), (170, 60, 45), (200, 190, 170), (130, 135, 150)


def tile_pixel(x, y):
    tile, tx = x // TILE, x % TILE
    noise = ((tx * 7 + y * 13) % 5) / 20.0 + 0.9
    if tile == 0:
        return shade(GRASS if y < 8 else EARTH, noise)
    if tile == 1:
        return shade(EARTH, noise)
    if tile == 2:
        row = y // 8
        if y % 8 == 7 or (tx + (4 if row % 2 else 0) + 8) % 16 == 0:
            return MORTAR + (255,)
        return shade(BRICK, noise)
    edge = tx in (0, TILE - 1) or y in (0, TILE - 1)
    return shade(STONE, 0.7 if edge else noise)


# The player: a round orange figure with eyes; four frames move its feet.
def player_pixel(x, y):
    frame, fx = x // TILE, x % TILE
    cx, cy = 15.5, 13.0
    feet = [(0, 0), (2, -2), (0, 0), (-2, 2)][frame]
    if 24 <= y <= 30:
        for foot, dx in ((8, feet[0]), (20, feet[1])):
            if foot + dx <= fx < foot + dx + 5:
                return (60, 40, 30, 255)
    if (fx - cx) ** 2 + (y - cy) ** 2 <= 11.5 ** 2:
        if y in (9, 10, 11) and fx in (18, 19, 23, 24):
            return (20, 20, 30, 255)
        return shade((240, 140, 30), 1.0 - 0.25 * (y / 26.0))
    return (0, 0, 0, 0)


def crate_pixel(x, y):
    size = 24
    if x in (0, 1, size - 2, size - 1) or y in (0, 1, size - 2, size - 1) or abs(x - y) <= 1 or abs(x + y - size + 1) <= 1:
        return (90, 55, 25, 255)
    return (190, 130, 60, 255)


# A soft round spark: white-hot inside, fading out. The content tool stores
# the picture premultiplied by its alpha, so where effects add it to what
# lies below, the clear corners add nothing.
def spark_pixel(x, y):
    d = math.hypot(x - 7.5, y - 7.5) / 8.0
    a = max(0.0, 1.0 - d) ** 2
    return (255, 230, 150, int(255 * a))


def texture_set(picture, tile_width, tile_height, animations, hulls=""):
    """A tile source: the content tool cuts the picture into tiles (the
    frames, numbered row by row from the top left)."""
    text = "# Written by make_art.py.\n"
    text += 'texture: "/art/%s"\ntile_width: %d\ntile_height: %d\n' % (picture, tile_width, tile_height)
    for a in animations:
        text += "animations { %s }\n" % a
    return text + hulls


def tile_map(level_lines):
    """The level drawing: '#' brick, '=' stone ledge, 'g' grass over earth,
    'e' earth; the first line is the top row. Row 0 of the map is the bottom."""
    tiles = {"g": 0, "e": 1, "#": 2, "=": 3}
    cells = []
    height = len(level_lines)
    for row, line in enumerate(level_lines):
        for column, ch in enumerate(line):
            if ch in tiles:
                cells.append("  cell { x: %d y: %d tile: %d }" % (column, height - 1 - row, tiles[ch]))
    return ("# Written by make_art.py from level.txt.\n"
            'tile_set: "/art/tiles.textureset"\n'
            'layers {\n  id: "ground"\n  z: 0\n' + "\n".join(cells) + "\n}\n")


def bump_wav(path):
    rate = 22050
    samples = []
    for i in range(int(rate * 0.18)):
        t = i / rate
        envelope = math.exp(-t * 28.0)
        value = envelope * (0.6 * math.sin(2 * math.pi * 140 * t) + 0.3 * math.sin(2 * math.pi * 310 * t))
        samples.append(int(max(-1.0, min(1.0, value)) * 30000))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    level_txt, font, out = argv[1], argv[2], argv[3]
    for folder in ("art", "fonts", "sounds", "level"):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
    art = os.path.join(out, "art")

    write_png(os.path.join(art, "tiles.png"), 4 * TILE, TILE, tile_pixel)
    solid = "collision_hull_points: [0, 0, 31, 0, 31, 31, 0, 31]\n"
    hulls = solid + "".join('convex_hulls { index: 0 count: 4 collision_group: "ground" }\n' for _ in range(4))
    write_text(os.path.join(art, "tiles.textureset"), texture_set("tiles.png", TILE, TILE, [], hulls))

    write_png(os.path.join(art, "player.png"), 4 * TILE, TILE, player_pixel)
    write_text(os.path.join(art, "player.textureset"), texture_set("player.png", TILE, TILE, [
        'id: "walk" start: 0 end: 4 fps: 8 playback: PLAYBACK_LOOP_FORWARD',
        'id: "idle" start: 0 end: 1 playback: PLAYBACK_NONE']))

    write_png(os.path.join(art, "crate.png"), 24, 24, crate_pixel)
    write_text(os.path.join(art, "crate.textureset"), texture_set("crate.png", 24, 24, [
        'id: "crate" start: 0 end: 1 playback: PLAYBACK_NONE']))

    write_png(os.path.join(art, "spark.png"), 16, 16, spark_pixel)
    write_text(os.path.join(art, "spark.textureset"), texture_set("spark.png", 16, 16, [
        'id: "spark" start: 0 end: 1 playback: PLAYBACK_NONE']))

    with open(level_txt) as f:
        lines = [l.rstrip("\n") for l in f if not l.startswith(";")]
    write_text(os.path.join(out, "level", "level.tilemap"), tile_map(lines))

    bump_wav(os.path.join(out, "sounds", "bump.wav"))
    shutil.copyfile(font, os.path.join(out, "fonts", "demo.ttf"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
