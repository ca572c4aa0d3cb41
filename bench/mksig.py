#!/usr/bin/env python3
"""Writes the crafted signatures of bench/hostile_bench.sh.

    python3 bench/mksig.py KIND OUT [ARGS]

KIND:
  random N           N records of random weak and strong sums (block length
                     2048, strong length 8), as an unrelated basis gives
  zero-one           one record with the weak sum of a 2048-byte zero block and
                     a strong sum no block has
  zero-weak N        N such records
  zero-tag N         N records of distinct weak sums sharing the zero block's tag
  periodic FILE      one record per window of FILE's first 100 positions (a file
                     that repeats a 100-byte pattern), with wrong strong sums
  huge-block         a 24-byte signature: block length 2^31-1, one record of
                     weak sum 0
The generators are seeded, so every run writes the same files.
"""
import random
import struct
import sys

MAGIC = 0x76780136
BLOCK = 2048
ZERO_WEAK = 0x7C00F800


def weak_sum(data):
    s1 = s2 = 0
    for b in data:
        s1 = (s1 + b + 31) & 0xFFFFFFFF
        s2 = (s2 + s1) & 0xFFFFFFFF
    return ((s2 << 16) | (s1 & 0xFFFF)) & 0xFFFFFFFF


def tag(w):
    return (w + (w >> 16)) & 0xFFFF


def write(out, block_len, strong_len, records):
    with open(out, "wb") as f:
        f.write(struct.pack(">III", MAGIC, block_len, strong_len))
        for weak, strong in records:
            f.write(struct.pack(">I", weak) + strong[:strong_len])


def main():
    kind, out, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    rng = random.Random(1234)
    bad = b"\xee" * 8
    if kind == "random":
        n = int(args[0])
        data = rng.randbytes(12 * n)
        with open(out, "wb") as f:
            f.write(struct.pack(">III", MAGIC, BLOCK, 8))
            f.write(data)
    elif kind == "zero-one":
        write(out, BLOCK, 8, [(ZERO_WEAK, bad)])
    elif kind == "zero-weak":
        write(out, BLOCK, 8, [(ZERO_WEAK, rng.randbytes(8)) for _ in range(int(args[0]))])
    elif kind == "zero-tag":
        t = tag(ZERO_WEAK)
        recs = []
        for hi in range(int(args[0])):
            hi = (hi * 7 + 1) & 0xFFFF
            lo = (t - hi) & 0xFFFF
            w = (hi << 16) | lo
            if w != ZERO_WEAK:
                recs.append((w, rng.randbytes(8)))
        write(out, BLOCK, 8, recs)
    elif kind == "periodic":
        with open(args[0], "rb") as f:
            head = f.read(BLOCK + 100)
        write(out, BLOCK, 8, [(weak_sum(head[p:p + BLOCK]), bad) for p in range(100)])
    elif kind == "huge-block":
        write(out, 0x7FFFFFFF, 8, [(0, bad)])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
