#!/usr/bin/env python3
"""Writes the zip archives the zip tests read, with Python's own zipfile.

usage: test_zip_fixtures.py OUT_DIR

For every archive NAME.zip that reads correctly it also writes NAME.members:
one line per member in central-directory order,
    <index> <method> <hex of the name> <file holding the member's bytes>
so the tests compare what they read with what zipfile was given.
Broken archives (bad_*.zip) are made by patching zipfile's output; their
expected contents are what the test asserts on.
"""
import io
import os
import random
import struct
import sys
import zipfile

LOCAL_SIG = 0x04034B50
CENTRAL_SIG = 0x02014B50
END_SIG = 0x06054B50


def text_bytes(size, seed):
    """Compressible but not trivial: words from a small vocabulary."""
    rng = random.Random(seed)
    words = [b"zip", b"archive", b"member", b"deflate", b"stored", b"range", b"engine", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def info(name, method):
    zi = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
    zi.compress_type = method
    zi.external_attr = 0o644 << 16
    return zi


def build(members):
    """members: list of (name, method, bytes). Returns the archive bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, method, data in members:
            if name.endswith("/"):
                zi = info(name, zipfile.ZIP_STORED)
                zi.external_attr = (0o40755 << 16) | 0x10
                z.writestr(zi, b"")
            else:
                z.writestr(info(name, method), data)
    return buf.getvalue()


def write(out_dir, name, archive, members):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(archive)
    if members is None:
        return
    # zipfile must read back what it wrote (also checks the hand-made forms).
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        listed = z.infolist()
        assert len(listed) == len(members), name
        for zi, (member_name, _, data) in zip(listed, members):
            assert zi.filename == member_name, (zi.filename, member_name)
            assert z.read(zi) == data, member_name
    lines = []
    for index, (member_name, method, data) in enumerate(members):
        data_file = "%s.%d.bin" % (name, index)
        with open(os.path.join(out_dir, data_file), "wb") as f:
            f.write(data)
        lines.append("%d %d %s %s\n" % (index, method, member_name.encode("utf-8").hex(), data_file))
    with open(os.path.join(out_dir, name[:-4] + ".members"), "w") as f:
        f.writelines(lines)


def central_records(archive):
    """(offset of each central record, end record offset) of a comment-less archive."""
    end = len(archive) - 22
    assert struct.unpack_from("<I", archive, end)[0] == END_SIG
    count, cd_size, cd_offset = struct.unpack_from("<HII", archive, end + 10)
    records = []
    pos = cd_offset
    for _ in range(count):
        assert struct.unpack_from("<I", archive, pos)[0] == CENTRAL_SIG
        records.append(pos)
        n, m, k = struct.unpack_from("<HHH", archive, pos + 28)
        pos += 46 + n + m + k
    return records, end


def local_offset(archive, record):
    return struct.unpack_from("<I", archive, record + 42)[0]


def patch_u32(archive, offset, value):
    struct.pack_into("<I", archive, offset, value)


def to_zip64(archive, claimed_sizes=None, extras=True):
    """The same archive with zip64 end records and, with extras, every
    central record carrying its sizes and header offset in a zip64 extra
    field. A name in claimed_sizes gets that uncompressed size instead of
    its own."""
    records, end = central_records(archive)
    cd_offset = records[0]
    new_cd = bytearray()
    for pos in records:
        n, m, k = struct.unpack_from("<HHH", archive, pos + 28)
        fixed = bytearray(archive[pos:pos + 46])
        if not extras:
            new_cd += archive[pos:pos + 46 + n + m + k]
            continue
        crc, csize, usize = struct.unpack_from("<III", fixed, 16)
        offset = struct.unpack_from("<I", fixed, 42)[0]
        struct.pack_into("<HH", fixed, 4, 45, 45)
        struct.pack_into("<II", fixed, 20, 0xFFFFFFFF, 0xFFFFFFFF)
        struct.pack_into("<I", fixed, 42, 0xFFFFFFFF)
        name = archive[pos + 46:pos + 46 + n]
        usize = (claimed_sizes or {}).get(name.decode("utf-8"), usize)
        extra = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
        struct.pack_into("<H", fixed, 30, m + len(extra))
        old_extra = archive[pos + 46 + n:pos + 46 + n + m]
        comment = archive[pos + 46 + n + m:pos + 46 + n + m + k]
        new_cd += fixed + name + extra + old_extra + comment
    count = len(records)
    zip64_end_offset = cd_offset + len(new_cd)
    zip64_end = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(new_cd), cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, zip64_end_offset, 1)
    end_record = struct.pack("<IHHHHIIH", END_SIG, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return bytes(archive[:cd_offset]) + bytes(new_cd) + zip64_end + locator + end_record


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED

    basic = [
        ("README.txt", S, b"Hello from a stored member.\n"),
        ("dir/", S, b""),
        ("dir/data.bin", D, text_bytes(200000, 1)),
        ("dir/empty.txt", S, b""),
        ("Dup.txt", S, b"first"),
        ("dup.TXT", S, b"second"),
        ("random.bin", S, random_bytes(70000, 2)),
        ("random_deflated.bin", D, random_bytes(40000, 3)),
        ("win\\path.txt", D, b"backslash name " * 10),
        ("\u00fcn\u00efcode.txt", D, "\u00fcn\u00efcode ".encode("utf-8") * 20),
        ("one.bin", D, b"x"),
        ("one_stored.bin", S, b"y"),
    ]
    archive = build(basic)
    write(out_dir, "basic.zip", archive, basic)

    # The same archive behind 1000 bytes of other data (as a stub program
    # would sit before it): offsets in the archive do not count the stub.
    write(out_dir, "prefixed.zip", b"#" * 1000 + archive, basic)

    small = [
        ("a.txt", S, b"zip64 stored"),
        ("b/c.bin", D, text_bytes(30000, 4)),
        ("d.bin", S, random_bytes(5000, 5)),
    ]
    # zip64 end records before the plain one.
    write(out_dir, "zip64_end.zip", to_zip64(build(small), extras=False), small)
    # zipfile's own zip64 local headers (sizes in their extra fields).
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, method, data in small:
            with z.open(info(name, method), "w", force_zip64=True) as member:
                member.write(data)
    write(out_dir, "zip64_local.zip", buf.getvalue(), small)
    # Written to a stream that cannot seek: every member is followed by a
    # data descriptor, and its local header carries no sizes or CRC.
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, data):
            self.data += data
            return len(data)

    stream = Unseekable()
    with zipfile.ZipFile(stream, "w") as z:
        for name, method, data in small:
            with z.open(info(name, method), "w") as member:
                member.write(data)
    write(out_dir, "descriptor.zip", bytes(stream.data), small)
    # zip64 throughout: central sizes and offsets in extra fields too.
    write(out_dir, "zip64_extra.zip", to_zip64(build(small)), None)

    # More members than a 16-bit count holds: zipfile writes zip64 end records.
    # Member i is named "m%05d" and holds the decimal text of i (checked by
    # the test itself: 65537 content files would be wasteful).
    many = [("m%05d" % i, S, b"%d" % i) for i in range(65537)]
    write(out_dir, "many.zip", build(many), None)

    # --- broken archives -------------------------------------------------
    crc = [
        ("stored.bin", S, text_bytes(3000, 6)),
        ("deflated.bin", D, text_bytes(3000, 7)),
        ("good.txt", S, b"untouched"),
    ]
    broken = bytearray(build(crc))
    records, end = central_records(broken)
    # A flipped data byte in the stored member: its CRC no longer matches.
    stored_header = local_offset(broken, records[0])
    broken[stored_header + 30 + len("stored.bin") + 100] ^= 0xFF
    # The deflated member keeps its data but both headers carry a wrong CRC.
    deflated_header = local_offset(broken, records[1])
    for field in (deflated_header + 14, records[1] + 16):
        patch_u32(broken, field, struct.unpack_from("<I", broken, field)[0] ^ 0x1)
    write(out_dir, "bad_crc.zip", bytes(broken), None)

    # Sizes that lie: the deflated member claims 1000 bytes more than it holds
    # (in both headers, so the headers agree), the stored one a compressed
    # size that differs from its size.
    lies = bytearray(build(crc))
    records, end = central_records(lies)
    deflated_header = local_offset(lies, records[1])
    for field in (deflated_header + 22, records[1] + 24):
        patch_u32(lies, field, struct.unpack_from("<I", lies, field)[0] + 1000)
    stored_header = local_offset(lies, records[0])
    for field in (stored_header + 18, records[0] + 20):
        patch_u32(lies, field, struct.unpack_from("<I", lies, field)[0] - 10)
    write(out_dir, "bad_sizes.zip", bytes(lies), None)

    # Out-of-range member: "good.txt"'s header offset points past the end.
    out_of_range = bytearray(build(crc))
    records, end = central_records(out_of_range)
    patch_u32(out_of_range, records[2] + 42, len(out_of_range) + 100)
    write(out_dir, "bad_offset.zip", bytes(out_of_range), None)

    # Overlapping members: a second record "GOOD.TXT" shares the data of
    # "good.txt" (a central record copied, its name changed).
    overlap = bytearray(build(crc))
    records, end = central_records(overlap)
    n = struct.unpack_from("<H", overlap, records[2] + 28)[0]
    copy = bytearray(overlap[records[2]:records[2] + 46 + n])
    copy[46:46 + n] = b"GOOD.TXT"
    cd_offset = records[0]
    cd = overlap[cd_offset:end] + copy
    count = len(records) + 1
    tail = struct.pack("<IHHHHIIH", END_SIG, 0, 0, count, count, len(cd), cd_offset, 0)
    write(out_dir, "bad_overlap.zip", bytes(overlap[:cd_offset] + cd + tail), None)

    # Broken central directory: the end record promises one record more
    # than there is.
    short_cd = bytearray(build(crc))
    records, end = central_records(short_cd)
    struct.pack_into("<HH", short_cd, end + 8, len(records) + 1, len(records) + 1)
    write(out_dir, "bad_count.zip", bytes(short_cd), None)

    # Broken central directory: the second record's signature is damaged.
    bad_sig = bytearray(build(crc))
    records, end = central_records(bad_sig)
    bad_sig[records[1]] ^= 0xFF
    write(out_dir, "bad_record.zip", bytes(bad_sig), None)

    # A member whose name is longer than any name buffer of 255 bytes.
    long_name = [("n" * 300 + ".txt", D, b"long name"), ("short.txt", S, b"short")]
    write(out_dir, "long_name.zip", build(long_name), long_name)

    # An encrypted-flagged member: it cannot be read without its key.
    encrypted = bytearray(build([("secret.txt", S, b"not really secret"), ("plain.txt", D, b"plain " * 50)]))
    records, end = central_records(encrypted)
    for field in (local_offset(encrypted, records[0]) + 6, records[0] + 8):
        struct.pack_into("<H", encrypted, field, struct.unpack_from("<H", encrypted, field)[0] | 1)
    write(out_dir, "bad_encrypted.zip", bytes(encrypted), None)

    # zip64 sizes that lie: a member claims 5 GiB in its zip64 extra field.
    huge = [("huge.bin", D, text_bytes(1000, 8)), ("small.txt", S, b"small")]
    write(out_dir, "bad_huge.zip", to_zip64(build(huge), {"huge.bin": 5 << 30}), None)

    with open(os.path.join(out_dir, "fixtures.stamp"), "w") as f:
        f.write("done\n")


if __name__ == "__main__":
    main()
