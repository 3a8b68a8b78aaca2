#!/usr/bin/env python3
"""Writes serialised Lua table blobs of any format version (1 to 5).

An independent writer of the engine's table blob format, used by the tests
(to check that the reader accepts every version it lists, and that the
engine's writer produces the same bytes) and to make the fuzzer's seeds.

A table is described in JSON as a list of [key, value] pairs, written in
that order:
  keys    an integer (a number key), a string, or {"hash": N}
  values  true/false, a number (written as binary64), a string, a nested
          list of pairs (a table), or one of
          {"vector3": [x, y, z]}, {"vector4": [x, y, z, w]},
          {"quat": [x, y, z, w]}, {"matrix4": [16 numbers, column-major]},
          {"hash": N}, {"url": [socket, reserved, path, fragment]}
  Hash values may be given as integers or as texts ("0x..." or decimal).

Usage:
  tableblob.py [--version N] [--out FILE] (JSON | @FILE)
Without --version the writer picks 4, or 5 when the table holds a hash key.
Without --out the blob goes to standard output.
"""
import argparse
import json
import struct
import sys

MAGIC = 0x42544448

TAG_BOOLEAN = 1
TAG_NUMBER = 3
TAG_STRING = 4
TAG_TABLE = 5
TAG_USERDATA = 7
TAG_NEGATIVE_NUMBER = 64
TAG_HASH = 65

# name -> (subtype, number of floats or a struct format)
SUBTYPES = {
    "vector3": (0, "<3f"),
    "vector4": (1, "<4f"),
    "quat": (2, "<4f"),
    "matrix4": (3, "<16f"),
    "hash": (4, "<Q"),
    "url": (5, "<4Q"),
}


class BlobError(Exception):
    pass


def as_int(value):
    if isinstance(value, str):
        return int(value, 0)
    return int(value)


def leb128(value):
    if value < 0 or value > 0xFFFFFFFF:
        raise BlobError("number key %d does not fit an unsigned 32-bit value" % value)
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


class Writer:
    def __init__(self, version):
        self.version = version
        self.out = bytearray()

    def pad4(self):
        # Alignment is counted from the blob's first byte (the header's).
        while len(self.out) % 4:
            self.out.append(0)

    def string(self, text):
        data = text.encode("utf-8")
        if self.version == 1:
            if b"\0" in data:
                raise BlobError("version 1 strings cannot hold zero bytes")
            self.out += data + b"\0"
        else:
            self.out += struct.pack("<I", len(data)) + data

    def key_tag(self, key):
        if isinstance(key, bool):
            raise BlobError("boolean keys are not representable")
        if isinstance(key, int):
            if key < 0:
                if self.version < 3:
                    raise BlobError("negative keys need version 3 or later")
                return TAG_NEGATIVE_NUMBER
            return TAG_NUMBER
        if isinstance(key, str):
            return TAG_STRING
        if isinstance(key, dict) and list(key) == ["hash"]:
            return TAG_HASH
        raise BlobError("unsupported key %r" % (key,))

    def key_data(self, tag, key):
        if tag == TAG_STRING:
            self.string(key)
        elif tag == TAG_HASH:
            self.out += struct.pack("<Q", as_int(key["hash"]))
        elif self.version <= 2:
            self.out += leb128(key)
        else:
            magnitude = abs(key)
            if magnitude > 0xFFFFFFFF:
                raise BlobError("number key %d out of bounds" % key)
            self.out += struct.pack("<I", magnitude)

    def value_tag(self, value):
        if isinstance(value, bool):
            return TAG_BOOLEAN
        if isinstance(value, (int, float)):
            return TAG_NUMBER
        if isinstance(value, str):
            return TAG_STRING
        if isinstance(value, list):
            return TAG_TABLE
        if isinstance(value, dict) and len(value) == 1 and next(iter(value)) in SUBTYPES:
            return TAG_USERDATA
        raise BlobError("unsupported value %r" % (value,))

    def value_data(self, tag, value):
        if tag == TAG_BOOLEAN:
            self.out.append(1 if value else 0)
        elif tag == TAG_NUMBER:
            self.pad4()
            self.out += struct.pack("<d", float(value))
        elif tag == TAG_STRING:
            self.string(value)
        elif tag == TAG_TABLE:
            self.table(value)
        else:
            name, data = next(iter(value.items()))
            subtype, layout = SUBTYPES[name]
            self.out.append(subtype)
            self.pad4()
            if name in ("hash", "url"):
                values = [as_int(data)] if name == "hash" else [as_int(v) for v in data]
            else:
                values = [float(v) for v in data]
            self.out += struct.pack(layout, *values)

    def table(self, pairs):
        if not isinstance(pairs, list):
            raise BlobError("a table is a list of [key, value] pairs")
        count_layout = "<H" if self.version <= 3 else "<I"
        self.out += struct.pack(count_layout, len(pairs))
        for pair in pairs:
            if not isinstance(pair, list) or len(pair) != 2:
                raise BlobError("entry %r is not a [key, value] pair" % (pair,))
            key, value = pair
            ktag = self.key_tag(key)
            vtag = self.value_tag(value)
            self.out += bytes([ktag, vtag])
            self.key_data(ktag, key)
            self.value_data(vtag, value)


def has_hash_key(pairs):
    for key, value in pairs:
        if isinstance(key, dict):
            return True
        if isinstance(value, list) and has_hash_key(value):
            return True
    return False


def write_blob(pairs, version=None):
    """The blob of a table described as [key, value] pairs."""
    if version is None:
        version = 5 if has_hash_key(pairs) else 4
    if version < 1 or version > 5:
        raise BlobError("version %d is not 1 to 5" % version)
    writer = Writer(version)
    writer.out += struct.pack("<II", MAGIC, version)
    writer.table(pairs)
    return bytes(writer.out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", type=int, default=None)
    parser.add_argument("--out", default=None)
    parser.add_argument("table", help="JSON text, or @FILE")
    args = parser.parse_args()
    text = args.table
    if text.startswith("@"):
        with open(text[1:], "r", encoding="utf-8") as f:
            text = f.read()
    try:
        blob = write_blob(json.loads(text), args.version)
    except (BlobError, ValueError) as error:
        print("tableblob: %s" % error, file=sys.stderr)
        return 1
    if args.out:
        with open(args.out, "wb") as f:
            f.write(blob)
    else:
        sys.stdout.buffer.write(blob)
    return 0


if __name__ == "__main__":
    sys.exit(main())
