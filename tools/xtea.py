#!/usr/bin/env python3
"""XTEA in counter mode over a byte buffer, as encrypted archive entries use it.

Key-stream block i is XTEA (32 cycles) applied to i as 8 big-endian bytes,
with the key zero-padded to 16 bytes and read as four big-endian words; the
counter starts at 0 for every buffer. Encrypting and decrypting are the same.

Usage: xtea.py KEY_HEX DATA_HEX   prints the transformed data as hex.
Import xtea_ctr(data, key) to transform bytes.
"""
import struct
import sys

DELTA = 0x9E3779B9
MASK = 0xFFFFFFFF


def _key_stream_block(k, i):
    y, z, s = (i >> 32) & MASK, i & MASK, 0
    for _ in range(32):
        y = (y + (((((z << 4) & MASK) ^ (z >> 5)) + z) ^ (s + k[s & 3]))) & MASK
        s = (s + DELTA) & MASK
        z = (z + (((((y << 4) & MASK) ^ (y >> 5)) + y) ^ (s + k[(s >> 11) & 3]))) & MASK
    return struct.pack(">II", y, z)


def xtea_ctr(data, key):
    if len(key) > 16:
        raise ValueError("key longer than 16 bytes")
    k = struct.unpack(">4I", key.ljust(16, b"\0"))
    out = bytearray(data)
    for j in range(len(out)):
        if j % 8 == 0:
            block = _key_stream_block(k, j // 8)
        out[j] ^= block[j % 8]
    return bytes(out)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(xtea_ctr(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[1])).hex())
