#!/usr/bin/env python3
"""Packs a resource archive into a zip the way a zip mount expects it.

usage: make_resource_zip.py OUT_ZIP [--archive DIR] [--hash-length L]
                            [--member NAME SOURCE] [--stored-member NAME SOURCE]
                            [--resize HEX SIZE] [--manifest-bytes SOURCE] [--no-manifest]

--archive DIR reads DIR/game.arci, DIR/game.arcd and DIR/game.qeanifest (as
written by tools/mkarchive.py) and writes the manifest as the member
"liveupdate.game.qeanifest" and every index entry as a member named by the
lowercase hex text of the first L bytes of its content hash (default 20, the
SHA-1 length), holding a 16-byte header followed by the entry's stored bytes
(compressed and/or encrypted exactly as in the data file).

--member / --stored-member add plain members (deflated / stored); SOURCE is
file:PATH or text:TEXT. --resize cuts or zero-pads the member named HEX to
SIZE bytes in all (header included), for tests of damaged members.
--manifest-bytes replaces the manifest member's bytes; --no-manifest leaves
the member out.
"""
import argparse
import io
import os
import struct
import sys
import zipfile

HEADER = b"QEZIPMEMBERHDR\x00\x01"   # 16 bytes; readers skip it
INDEX_HEADER = ">I12sIII20s"
SLOT_SIZE = 64
ENTRY_COMPRESSED = 2
MANIFEST_NAME = "liveupdate.game.qeanifest"


def read_source(source):
    kind, _, rest = source.partition(":")
    if kind == "file":
        with open(rest, "rb") as fh:
            return fh.read()
    if kind == "text":
        return rest.encode("utf-8")
    raise ValueError("unknown source '%s' (file:, text:)" % source)


def archive_members(folder, hash_length):
    """(name, bytes) of every index entry, and the manifest bytes."""
    with open(os.path.join(folder, "game.arci"), "rb") as fh:
        index = fh.read()
    with open(os.path.join(folder, "game.arcd"), "rb") as fh:
        data = fh.read()
    with open(os.path.join(folder, "game.qeanifest"), "rb") as fh:
        manifest = fh.read()
    _, _, count, entry_offset, hash_offset, _ = struct.unpack_from(INDEX_HEADER, index, 0)
    members = []
    for i in range(count):
        digest = index[hash_offset + i * SLOT_SIZE: hash_offset + i * SLOT_SIZE + hash_length]
        word, size, compressed_size = struct.unpack_from(">QII", index, entry_offset + i * 16)
        flags = word >> 60
        offset = word & ((1 << 60) - 1)
        stored = compressed_size if flags & ENTRY_COMPRESSED else size
        members.append((digest.hex(), HEADER + data[offset:offset + stored]))
    return members, manifest


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_zip")
    parser.add_argument("--archive")
    parser.add_argument("--hash-length", type=int, default=20)
    parser.add_argument("--member", nargs=2, action="append", default=[], metavar=("NAME", "SOURCE"))
    parser.add_argument("--stored-member", nargs=2, action="append", default=[], metavar=("NAME", "SOURCE"))
    parser.add_argument("--resize", nargs=2, action="append", default=[], metavar=("HEX", "SIZE"))
    parser.add_argument("--manifest-bytes")
    parser.add_argument("--no-manifest", action="store_true")
    args = parser.parse_args(argv)

    entries = []   # (name, bytes, method)
    if args.archive:
        members, manifest = archive_members(args.archive, args.hash_length)
        if args.manifest_bytes:
            manifest = read_source(args.manifest_bytes)
        if not args.no_manifest:
            entries.append((MANIFEST_NAME, manifest, zipfile.ZIP_DEFLATED))
        resize = {name: int(size) for name, size in args.resize}
        for name, content in members:
            if name in resize:
                size = resize.pop(name)
                content = content[:size].ljust(size, b"\0")
            entries.append((name, content, zipfile.ZIP_DEFLATED))
        if resize:
            parser.error("no member named %s" % ", ".join(sorted(resize)))
    for name, source in args.member:
        entries.append((name, read_source(source), zipfile.ZIP_DEFLATED))
    for name, source in args.stored_member:
        entries.append((name, read_source(source), zipfile.ZIP_STORED))

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, content, method in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = method
            info.external_attr = 0o644 << 16
            archive.writestr(info, content)
    with open(args.out_zip, "wb") as fh:
        fh.write(buffer.getvalue())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
