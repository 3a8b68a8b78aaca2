#!/usr/bin/python3
"""Builds a resource archive: NAME.arci (index), NAME.arcd (data) and NAME.qeanifest (manifest).

Resources come from a folder (--root: every file, its path below the folder
as the resource path) and from single entries (--add URL FLAGS SOURCE). Each
resource is stored plain, LZ4-compressed ('c'), XTEA-encrypted ('e') or both
('ce': compressed first, then encrypted); '-' stores it plain.

SOURCE of --add:
  file:PATH           the bytes of a file
  text:TEXT           the UTF-8 bytes of TEXT
  hex:HEX             bytes written in hexadecimal
  random:SIZE[:SEED]  SIZE pseudo-random bytes (incompressible)
  pattern:SIZE[:SEED] SIZE bytes of repeated words (compressible)

Index (big-endian, version 6): a 48-byte header (version, 12 reserved bytes,
entry count, entry table offset, hash table offset, 20 reserved bytes), the
hash table (one 64-byte slot per entry, the content digest left-aligned,
slots sorted as unsigned bytes) and the entry table (per entry: a 64-bit word
of flags << 60 | data offset, the size once read, the stored size when
compressed). Identical contents share one entry.

Manifest: a manifest_file message (engine/resource/proto/manifest_ydf.proto)
in protobuf wire format, version 5, whose data field holds the manifest_data
message; resources are sorted by the unsigned 64-bit hash of their path.

The built-in key of the engine build (CMake QE_ARCHIVE_KEY) must be passed as
--key for encrypted entries to read back; it obfuscates, it does not protect.

--break writes a deliberately damaged archive for tests of the reader:
  index-version       index version 5 instead of 6
  index-short         index cut to 40 bytes (inside the header)
  index-truncated     index without its last 8 bytes (tables past the end)
  index-count         entry count raised so the tables lie past the end
  entry-offset        first entry's data offset moved past the end of the data
  data-truncated      data file cut to half its size
  data-bitflip        one bit of the middle byte of the data file flipped
  data-missing        no data file
  manifest-version    manifest version 4 instead of 5
  manifest-truncated  manifest cut to half its size
  manifest-bitflip    one bit of the middle byte of the manifest flipped

Run with Debian's interpreter (/usr/bin/python3), which has python3-lz4.
"""
import argparse
import hashlib
import os
import random
import struct
import sys

import lz4.block

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qehash import hash64  # noqa: E402  (tools/qehash.py)
from xtea import xtea_ctr  # noqa: E402  (tools/xtea.py)

ARCHIVE_VERSION = 6
MANIFEST_VERSION = 5
HEADER_SIZE = 48
SLOT_SIZE = 64
ENTRY_SIZE = 16
DEFAULT_KEY = "MorvelArchiveKey"

# Index entry flags.
ENTRY_ENCRYPTED = 1
ENTRY_COMPRESSED = 2

# resource_entry_flag bits of the manifest.
BUNDLED = 1
EXCLUDED = 2
ENCRYPTED = 4
COMPRESSED = 8

# hash_algorithm values and the digest each names.
HASH_ALGORITHMS = {
    "md5": (1, hashlib.md5),
    "sha1": (2, hashlib.sha1),
    "sha256": (3, hashlib.sha256),
    "sha512": (4, hashlib.sha512),
}
SIGN_RSA = 1

BREAKS = ["index-version", "index-short", "index-truncated", "index-count", "entry-offset",
          "data-truncated", "data-bitflip", "data-missing",
          "manifest-version", "manifest-truncated", "manifest-bitflip"]


# --------------------------------------------------------------- wire format

def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, data):
    return varint((number << 3) | 2) + varint(len(data)) + data


def encode_digest(digest):
    return field_bytes(1, digest)                                   # hash_digest.data


def encode_resource(r):
    out = field_bytes(1, encode_digest(r["digest"]))                # hash
    out += field_bytes(2, r["url"].encode("utf-8"))                 # url
    out += field_varint(3, r["url_hash"])                           # url_hash
    out += field_varint(4, r["size"])                               # size
    out += field_varint(5, r["compressed_size"])                    # compressed_size
    out += field_varint(6, r["flags"])                              # flags
    for dependant in r["dependants"]:
        out += field_varint(7, dependant)                           # dependants (unpacked)
    return out


def encode_manifest(resources, hash_algorithm, project_id, has_excluded, version):
    header = field_varint(1, hash_algorithm)                        # resource_hash_algorithm
    header += field_varint(2, HASH_ALGORITHMS["sha256"][0])         # signature_hash_algorithm
    header += field_varint(3, SIGN_RSA)                             # signature_sign_algorithm
    header += field_bytes(4, encode_digest(project_id))             # project_identifier
    data = field_bytes(1, header)                                   # manifest_data.header
    for r in resources:
        data += field_bytes(3, encode_resource(r))                  # resources
    if has_excluded:
        data += field_varint(4, 1)                                  # has_excluded_resources
    out = field_bytes(1, data)                                      # manifest_file.data
    out += field_bytes(2, hashlib.sha256(data).digest())            # signature (not checked by the runtime)
    out += field_varint(4, version)                                 # version
    return out


# ------------------------------------------------------------------ sources

def read_source(source):
    kind, _, rest = source.partition(":")
    if kind == "file":
        with open(rest, "rb") as fh:
            return fh.read()
    if kind == "text":
        return rest.encode("utf-8")
    if kind == "hex":
        return bytes.fromhex(rest)
    if kind in ("random", "pattern"):
        size_text, _, seed_text = rest.partition(":")
        size = int(size_text)
        rng = random.Random(int(seed_text) if seed_text else 0)
        if kind == "random":
            return bytes(rng.getrandbits(8) for _ in range(size))
        words = [b"engine", b"sprite", b"vector", b"matrix", b"shader", b"texture", b" ", b"\n", b"0", b"1"]
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words)
        return bytes(out[:size])
    raise ValueError("unknown source '%s' (file:, text:, hex:, random:, pattern:)" % source)


def parse_flags(text):
    if not set(text) <= set("ce-"):
        raise ValueError("flags are 'c' (compress), 'e' (encrypt) or '-' (plain), not '%s'" % text)
    return "c" in text, "e" in text


# ------------------------------------------------------------------ building

def build(resources, key, algorithm_name, project_text, dependencies, excluded):
    algorithm, digest_of = HASH_ALGORITHMS[algorithm_name]
    # One index entry per distinct content; the first resource with it decides how it is stored.
    stored_by_digest = {}
    for r in resources:
        r["digest"] = digest_of(r["content"]).digest()
        r["url_hash"] = hash64(r["url"].encode("utf-8"))
        r["size"] = len(r["content"])
        r["dependants"] = [hash64(d.encode("utf-8")) for d in dependencies.get(r["url"], [])]
        if r["url"] in excluded:
            continue
        if r["digest"] not in stored_by_digest:
            stored = r["content"]
            if r["compress"]:
                stored = lz4.block.compress(stored, mode="high_compression", compression=9, store_size=False)
            if r["encrypt"]:
                stored = xtea_ctr(stored, key)
            stored_by_digest[r["digest"]] = (r, stored)

    digests = sorted(stored_by_digest)
    data = bytearray()
    hashes = bytearray()
    entries = bytearray()
    for digest in digests:
        r, stored = stored_by_digest[digest]
        flags = (ENTRY_ENCRYPTED if r["encrypt"] else 0) | (ENTRY_COMPRESSED if r["compress"] else 0)
        hashes += digest.ljust(SLOT_SIZE, b"\0")
        entries += struct.pack(">QII", (flags << 60) | len(data), r["size"], len(stored) if r["compress"] else r["size"])
        data += stored

    hash_offset = HEADER_SIZE
    entry_offset = HEADER_SIZE + len(hashes)
    header = struct.pack(">I12sIII20s", ARCHIVE_VERSION, b"", len(digests), entry_offset, hash_offset, b"")
    index = header + hashes + entries

    for r in resources:
        owner = stored_by_digest.get(r["digest"]) if r["url"] not in excluded else None
        if owner is None:
            r["flags"] = EXCLUDED
            r["compressed_size"] = r["size"]
            continue
        first, stored = owner
        r["flags"] = BUNDLED | (ENCRYPTED if first["encrypt"] else 0) | (COMPRESSED if first["compress"] else 0)
        r["compressed_size"] = len(stored) if first["compress"] else r["size"]
    ordered = sorted(resources, key=lambda r: r["url_hash"])
    project_id = hashlib.sha1(project_text.encode("utf-8")).digest()
    return bytes(index), bytes(data), ordered, algorithm, project_id


def flip_middle_bit(data):
    if not data:
        return data
    out = bytearray(data)
    out[len(out) // 2] ^= 0x10
    return bytes(out)


def apply_breaks(breaks, index, data, manifest_args):
    manifest_version = MANIFEST_VERSION
    for kind in breaks:
        if kind == "index-version":
            index = struct.pack(">I", 5) + index[4:]
        elif kind == "index-short":
            index = index[:40]
        elif kind == "index-truncated":
            index = index[:-8]
        elif kind == "index-count":
            count = struct.unpack_from(">I", index, 16)[0]
            index = index[:16] + struct.pack(">I", count + 0x01000000) + index[20:]
        elif kind == "entry-offset":
            entry_offset = struct.unpack_from(">I", index, 20)[0]
            word = struct.unpack_from(">Q", index, entry_offset)[0]
            moved = (word & ~((1 << 60) - 1)) | (len(data) + 1)
            index = index[:entry_offset] + struct.pack(">Q", moved) + index[entry_offset + 8:]
        elif kind == "data-truncated":
            data = data[:len(data) // 2]
        elif kind == "data-bitflip":
            data = flip_middle_bit(data)
        elif kind == "manifest-version":
            manifest_version = 4
    manifest = encode_manifest(*manifest_args, version=manifest_version)
    if "manifest-truncated" in breaks:
        manifest = manifest[:len(manifest) // 2]
    if "manifest-bitflip" in breaks:
        manifest = flip_middle_bit(manifest)
    return index, data, manifest


def collect(args):
    resources = []
    seen = set()

    def add(url, content, compress, encrypt):
        if not url.startswith("/"):
            raise ValueError("resource path '%s' must start with '/'" % url)
        if url in seen:
            raise ValueError("resource path '%s' given twice" % url)
        seen.add(url)
        resources.append({"url": url, "content": content, "compress": compress, "encrypt": encrypt})

    if args.root:
        for folder, dirs, files in os.walk(args.root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                url = "/" + os.path.relpath(path, args.root).replace(os.sep, "/")
                with open(path, "rb") as fh:
                    add(url, fh.read(), args.compress, args.encrypt)
    for url, flags, source in args.add or []:
        compress, encrypt = parse_flags(flags)
        add(url, read_source(source), compress, encrypt)
    return resources


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog="\n".join(__doc__.splitlines()[2:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir", help="folder that receives NAME.arci, NAME.arcd and NAME.qeanifest (created when missing)")
    parser.add_argument("--name", default="game", help="stem of the three files (default: game)")
    parser.add_argument("--root", help="add every file below this folder")
    parser.add_argument("--compress", action="store_true", help="compress the files of --root")
    parser.add_argument("--encrypt", action="store_true", help="encrypt the files of --root")
    parser.add_argument("--add", nargs=3, action="append", metavar=("URL", "FLAGS", "SOURCE"),
                        help="add one resource; FLAGS: c, e, ce or -")
    parser.add_argument("--depends", nargs=2, action="append", metavar=("URL", "DEPENDANT"),
                        help="list DEPENDANT among the dependants of URL")
    parser.add_argument("--exclude", action="append", default=[], metavar="URL",
                        help="list URL in the manifest but leave its content out of the archive")
    parser.add_argument("--key", default=DEFAULT_KEY, help="XTEA key of encrypted entries, 1 to 16 characters (default: %s)" % DEFAULT_KEY)
    parser.add_argument("--hash", default="sha1", choices=sorted(HASH_ALGORITHMS), help="content hash algorithm (default: sha1)")
    parser.add_argument("--project", default="game", help="text whose SHA-1 is the project identifier (default: game)")
    parser.add_argument("--break", dest="breaks", action="append", default=[], choices=BREAKS,
                        help="damage the written archive (see above); may be repeated")
    parser.add_argument("-v", "--verbose", action="store_true", help="print one line per resource")
    args = parser.parse_args(argv)

    key = args.key.encode("utf-8")
    if not 1 <= len(key) <= 16:
        parser.error("--key must be 1 to 16 bytes")
    try:
        resources = collect(args)
    except (OSError, ValueError) as error:
        parser.error(str(error))
    dependencies = {}
    for url, dependant in args.depends or []:
        dependencies.setdefault(url, []).append(dependant)
    excluded = set(args.exclude)

    index, data, ordered, algorithm, project_id = build(resources, key, args.hash, args.project, dependencies, excluded)
    has_excluded = any(r["flags"] & EXCLUDED for r in ordered)
    index, data, manifest = apply_breaks(args.breaks, index, data, (ordered, algorithm, project_id, has_excluded))

    os.makedirs(args.out_dir, exist_ok=True)
    stem = os.path.join(args.out_dir, args.name)
    outputs = [(".arci", index), (".qeanifest", manifest)]
    if "data-missing" in args.breaks:
        if os.path.exists(stem + ".arcd"):
            os.remove(stem + ".arcd")
    else:
        outputs.append((".arcd", data))
    for extension, content in outputs:
        with open(stem + extension, "wb") as fh:
            fh.write(content)
    if args.verbose:
        for r in ordered:
            print("%016x %-40s size %8d stored %8d flags %d" % (r["url_hash"], r["url"], r["size"], r["compressed_size"], r["flags"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
