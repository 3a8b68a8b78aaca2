"""Pictures: PNG decoding, the texturec of a picture (premultiplied, bottom row first), and the picture of its
own, with a margin around each tile, that a tile source draws from."""
import struct
import zlib

from .common import ContentError, counted, set_enum


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data, where):
    """(width, height) of a PNG, from its header (the first chunk)."""
    if data[:8] != PNG_SIGNATURE or len(data) < 24 or data[12:16] != b"IHDR":
        raise ContentError(where, "not a PNG file")
    return struct.unpack(">II", data[16:24])


def decode_png(data, where):
    """(width, height, RGBA bytes) of an 8-bit, non-interlaced PNG; pixels that a transparency key (tRNS)
    names get alpha 0."""
    if data[:8] != PNG_SIGNATURE:
        raise ContentError(where, "not a PNG file")
    pos = 8
    header = None
    idat = bytearray()
    palette = b""
    transparency = b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if len(chunk) != length:
            raise ContentError(where, "PNG chunk %r is cut short" % kind)
        pos += 12 + length
        if kind == b"IHDR":
            if length != 13:
                raise ContentError(where, "the PNG header (IHDR) holds %s, not 13" % counted(length, "byte"))
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        elif kind == b"PLTE":
            palette = chunk
        elif kind == b"tRNS":
            transparency = chunk
        elif kind == b"IEND":
            break
    if header is None:
        raise ContentError(where, "PNG without a header")
    width, height, depth, color, _, _, interlace = header
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(color)
    if depth != 8 or channels is None or interlace != 0 or width == 0 or height == 0:
        raise ContentError(where, "only 8-bit, non-interlaced PNG pictures are supported")
    # A grey or RGB picture may key one colour as transparent: its samples as 16-bit numbers, which an
    # 8-bit picture's samples only match up to 255.
    key = None
    if transparency and color in (0, 2):
        kind, size = ("a grey", 2) if color == 0 else ("an RGB", 6)
        if len(transparency) != size:
            raise ContentError(where, "the PNG transparency key (tRNS) of %s picture holds %s, not %d"
                               % (kind, counted(len(transparency), "byte"), size))
        samples = struct.unpack(">%dH" % (size // 2), transparency)
        if max(samples) <= 255:
            key = bytes(samples)
    try:
        raw = zlib.decompress(bytes(idat))
    except zlib.error as error:
        raise ContentError(where, "corrupt PNG data (%s)" % error)
    stride = width * channels
    if len(raw) < (stride + 1) * height:
        raise ContentError(where, "PNG data is cut short")
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        row = bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[x] = (row[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
            elif kind != 0:
                raise ContentError(where, "PNG row filter %d is unknown" % kind)
        rows.append(bytes(row))
        previous = row
    pixels = bytearray()
    for row in rows:
        for x in range(width):
            px = row[x * channels:(x + 1) * channels]
            if color == 0:
                pixels += bytes((px[0], px[0], px[0], 0 if px == key else 255))
            elif color == 4:
                pixels += bytes((px[0], px[0], px[0], px[1]))
            elif color == 2:
                pixels += px + (b"\0" if px == key else b"\xff")
            elif color == 3:
                index = px[0]
                if 3 * index + 3 > len(palette):
                    raise ContentError(where, "PNG palette index %d out of range" % index)
                alpha = transparency[index] if index < len(transparency) else 255
                pixels += palette[3 * index:3 * index + 3] + bytes((alpha,))
            else:
                pixels += px
    return width, height, bytes(pixels)


def premultiply(pixels):
    """RGBA bytes with each colour scaled by its alpha (rounded), as the built-in materials blend them."""
    out = bytearray(pixels)
    scales = {}
    for i in range(3, len(out), 4):
        alpha = out[i]
        if alpha == 255:
            continue
        scale = scales.get(alpha)
        if scale is None:
            scale = scales[alpha] = bytes((c * alpha + 127) // 255 for c in range(256))
        out[i - 3] = scale[out[i - 3]]
        out[i - 2] = scale[out[i - 2]]
        out[i - 1] = scale[out[i - 1]]
    return bytes(out)


def compile_png(source, rtype, straight):
    """A texturec of the picture (see texture_of)."""
    return texture_of(rtype, *decode_png(source.read_bytes(), source.shown_path), straight)


def texture_of(rtype, width, height, pixels, straight):
    """A texturec of RGBA pixels given top row first: its colours premultiplied by alpha unless `straight`, its
    rows stored bottom row first. Every texture coordinate the engine makes (texture-set frames, GUI boxes,
    atlases made by scripts) counts v from the bottom edge, and the device takes the first row stored as v 0."""
    row = 4 * width
    pixels = b"".join(pixels[y * row:(y + 1) * row] for y in reversed(range(height)))
    if not straight:
        pixels = premultiply(pixels)
    image = rtype.cls()
    alternative = image.alternatives.add()
    alternative.width = width
    alternative.height = height
    alternative.original_width = width
    alternative.original_height = height
    set_enum(alternative, "format", "IMAGE_FORMAT_RGBA")
    alternative.mip_map_offset.append(0)
    alternative.mip_map_size.append(len(pixels))
    alternative.mip_map_dimensions.extend([width, height])
    alternative.data_size = len(pixels)
    image.count = 1
    encoded = image.SerializeToString()
    return struct.pack("<I", len(encoded)) + encoded + pixels


# Copies of its edge pixels around each tile of a tile source's own picture. Compiled pictures carry no
# mipmaps, so a sample is a nearest or linear one at a point inside the tile's quad, which reads at most half
# a texel past the tile's edge: one pixel keeps it on the tile's own colours.
TILE_MARGIN = 1


# The largest side of a picture the tool makes for a tile source. A texture larger than the device takes
# draws blank or is refused with everything that uses it, so the tool keeps within what the smallest of
# common devices (software renderers among them) takes: a bound of the tool's, not of any one device.
MAX_PICTURE_SIDE = 16384


def tile_columns(count, columns, tile_width, tile_height, bound):
    """The columns of the picture of its own into which a tile source's `count` tiles are laid out, each in a
    cell of its size and TILE_MARGIN around it, within `bound` pixels on each side: the `columns` of the
    picture they are cut from wherever that fits (so that a sheet keeps its layout), else the column count
    that fits and makes the picture closest to square; None when none fits."""
    cell_width, cell_height = tile_width + 2 * TILE_MARGIN, tile_height + 2 * TILE_MARGIN

    def size(placed):
        return min(placed, count) * cell_width, -(-count // placed) * cell_height

    if max(size(columns)) <= bound:
        return columns
    best = None
    for placed in range(1, min(count, bound // cell_width) + 1):
        width, height = size(placed)
        if height <= bound and (best is None or (max(width, height), width * height) < best[0]):
            best = ((max(width, height), width * height), placed)
    return best[1] if best else None


def tile_picture(picture, tile_width, tile_height, columns, count, placed_columns):
    """Tiles 0 to count - 1 of a decoded picture (width, height, RGBA rows top first), cut row by row from its
    top left in `columns` columns, laid out in the same order in a picture of their own in `placed_columns`
    columns, each tile surrounded by TILE_MARGIN copies of its edge pixels (its corner pixels fill the
    corners): (width, height, pixels), the cells past the last tile clear."""
    width, _, pixels = picture
    cell_width, cell_height = tile_width + 2 * TILE_MARGIN, tile_height + 2 * TILE_MARGIN
    shown_columns, rows = min(placed_columns, count), -(-count // placed_columns)
    stride, tile_row = 4 * width, 4 * tile_width
    out = []
    for row in range(rows):
        tiles = range(row * placed_columns, min(count, (row + 1) * placed_columns))
        rest = bytes(4 * cell_width * (shown_columns - len(tiles)))
        lines = []
        for y in range(tile_height):
            parts = []
            for tile in tiles:
                left = (tile // columns * tile_height + y) * stride + tile_row * (tile % columns)
                right = left + tile_row
                parts += [pixels[left:left + 4] * TILE_MARGIN, pixels[left:right], pixels[right - 4:right] * TILE_MARGIN]
            lines.append(b"".join(parts) + rest)
        out += lines[:1] * TILE_MARGIN + lines + lines[-1:] * TILE_MARGIN
    return shown_columns * cell_width, rows * cell_height, b"".join(out)


def tile_corners(count, columns, tile_width, tile_height, margin, size):
    """tex_coords of tiles 0 to count - 1 placed row by row from the top left of a picture of `size` in
    `columns` columns, each with `margin` pixels around it: the tile's own pixels, v counted from the
    picture's bottom edge as the picture is stored."""
    cell_width, cell_height = tile_width + 2 * margin, tile_height + 2 * margin
    coords = []
    for tile in range(count):
        x, y = tile % columns * cell_width + margin, tile // columns * cell_height + margin
        u0, u1 = x / size[0], (x + tile_width) / size[0]
        bottom, top = 1 - (y + tile_height) / size[1], 1 - y / size[1]
        coords += [u0, bottom, u0, top, u1, top, u1, bottom]   # bottom left, top left, top right, bottom right
    return struct.pack("<%df" % len(coords), *coords)
