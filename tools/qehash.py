#!/usr/bin/env python3
"""The engine's 64-bit string hash (qeHashBuffer64), for the build tools.

Tools that write hashed names (archive indexes, generated descriptors) import
this module so that every one of them agrees with the runtime bit for bit.
"""

import struct

_M = 0xC6A4A7935BD1E995
_MASK = (1 << 64) - 1


def _mix(h, k):
    k = (k * _M) & _MASK
    k ^= k >> 47
    k = (k * _M) & _MASK
    h = (h * _M) & _MASK
    return h ^ k


def hash64(data):
    """The engine's 64-bit hash of a byte string."""
    h = 0
    n = len(data) // 8
    for i in range(n):
        h = _mix(h, struct.unpack_from("<Q", data, i * 8)[0])
    tail = data[n * 8:]
    h = _mix(h, int.from_bytes(tail, "little") if tail else 0)
    h = _mix(h, len(data))
    h ^= h >> 47
    h = (h * _M) & _MASK
    h ^= h >> 47
    return h
