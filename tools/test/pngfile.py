"""Small 8-bit RGBA PNG files for the tools' tests (colour type 6, rows
unfiltered)."""
import os
import struct
import zlib


def png_bytes(width, height, pixel):
    """The PNG of pixel(x, y) -> (r, g, b, a), y = 0 the top row."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write_png(path, width, height, pixel):
    """png_bytes written to path, its folder made when missing."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(png_bytes(width, height, pixel))
