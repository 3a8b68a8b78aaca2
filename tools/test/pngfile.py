"""Small 8-bit PNG files for the tools' tests: RGBA with unfiltered rows,
or any colour type from rows the caller filtered."""
import os
import struct
import zlib


def png_file(width, height, color, raw, chunks=()):
    """The PNG of colour type `color` whose scanlines (each a filter byte and
    its samples) are `raw`; `chunks` are (kind, body) pairs written between
    the header and the data (b"PLTE", b"tRNS")."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, color, 0, 0, 0)) +
            b"".join(chunk(kind, body) for kind, body in chunks) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_bytes(width, height, pixel):
    """The PNG of pixel(x, y) -> (r, g, b, a), y = 0 the top row."""
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))
    return png_file(width, height, 6, raw)


def write_png(path, width, height, pixel):
    """png_bytes written to path, its folder made when missing."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(png_bytes(width, height, pixel))
