#!/usr/bin/env python3
"""Writes the crafted signatures of bench/hostile_bench.sh.

    python3 bench/mksig.py KIND OUT [ARGS]

KIND:
  random N [B]       N records of random weak and strong sums (block length B,
                     default 2048; strong length 8), as an unrelated basis gives
  blocks N [B]       N records with the weak sums that random B-byte blocks have
                     (default 2048): the byte sum drawn from its normal
                     distribution, the high half even; random strong sums.  As
                     the signature of a basis of random bytes, without the basis
  zero-one           one record with the weak sum of a 2048-byte zero block and
                     a strong sum no block has
  zero-weak N        N such records
  zero-tag N         N records of distinct weak sums sharing the zero block's tag
  periodic FILE      one record per window of FILE's first 100 positions (a file
                     that repeats a 100-byte pattern), with wrong strong sums
  huge-block         a 24-byte signature: block length 2^31-1, one record of
                     weak sum 0
  one B              a 24-byte signature: block length B, one record of a
                     random weak sum
  windows FILE B K   block length B, one record per K-th window of FILE (at
                     0, K, 2K, ... while a whole window fits), each with that
                     window's weak sum and a strong sum no block has
  plus-zero SIG      SIG with one record added: the weak sum of a zero block of
                     SIG's block length and a strong sum of SIG's strong length
                     that no block has
The generators are seeded, so every run writes the same files.
"""
import operator
import random
import struct
import sys

MAGIC = 0x76780136
BLOCK = 2048
ZERO_WEAK = 0x7C00F800


# The weak sum of src/rollsum.h: every byte counts as its value + 31, s1 sums
# them and s2 sums s1 after each byte, both wrapping at 32 bits.
def weak_sum(data):
    s1 = s2 = 0
    for b in data:
        s1 = (s1 + b + 31) & 0xFFFFFFFF
        s2 = (s2 + s1) & 0xFFFFFFFF
    return digest(s1, s2)


def digest(s1, s2):
    return ((s2 << 16) | (s1 & 0xFFFF)) & 0xFFFFFFFF


# For bytes x_0..x_{n-1} with y_t = x_t + 31: (sum of y_t, sum of t * y_t).
# A window's s1 is the first; its s2, the sum of (n - t) * y_t, is n times
# the first less the second.
def moments(chunk):
    n = len(chunk)
    return (sum(chunk) + 31 * n,
            sum(map(operator.mul, range(n), chunk)) + 31 * (n * (n - 1) // 2))


def window_sums(data, block, step):
    """The weak sums of data[p:p + block] for p = 0, step, 2 * step, ...
    while the window fits.  Moving the window `step` bytes takes the `step`
    bytes that leave and the `step` that enter, not the whole window:
      s1' = s1 - Y_out + Y_in
      s2' = s2 - (block * Y_out - W_out) + step * (s1 - Y_out) + (step * Y_in - W_in)
    with (Y, W) the moments of each run."""
    if len(data) < block:
        return []
    y, w = moments(data[:block])
    s1, s2 = y, block * y - w
    sums = [digest(s1, s2)]
    p = 0
    while p + step + block <= len(data):
        y_out, w_out = moments(data[p:p + step])
        y_in, w_in = moments(data[p + block:p + block + step])
        s2 = (s2 - (block * y_out - w_out) + step * (s1 - y_out)
              + (step * y_in - w_in)) & 0xFFFFFFFF
        s1 = (s1 - y_out + y_in) & 0xFFFFFFFF
        p += step
        sums.append(digest(s1, s2))
    return sums


def zero_block_weak(block):
    return digest(31 * block, 31 * (block * (block + 1) // 2))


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
        block = int(args[1]) if len(args) > 1 else BLOCK
        data = rng.randbytes(12 * n)
        with open(out, "wb") as f:
            f.write(struct.pack(">III", MAGIC, block, 8))
            f.write(data)
    elif kind == "blocks":
        n = int(args[0])
        block = int(args[1]) if len(args) > 1 else BLOCK
        mean = block * (127.5 + 31)
        sd = (block * (256 * 256 - 1) / 12) ** 0.5
        gauss, bits, pack = rng.gauss, rng.getrandbits, struct.Struct(">IQ").pack
        with open(out, "wb") as f:
            f.write(struct.pack(">III", MAGIC, block, 8))
            f.write(b"".join(pack(digest(round(gauss(mean, sd)), bits(16)), bits(64))
                             for _ in range(n)))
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
    elif kind == "one":
        write(out, int(args[0]), 8, [(rng.getrandbits(32), bad)])
    elif kind == "windows":
        block, step = int(args[1]), int(args[2])
        with open(args[0], "rb") as f:
            data = f.read()
        write(out, block, 8, [(w, bad) for w in window_sums(data, block, step)])
    elif kind == "plus-zero":
        with open(args[0], "rb") as f:
            sig = f.read()
        _, block, strong_len = struct.unpack(">III", sig[:12])
        with open(out, "wb") as f:
            f.write(sig)
            f.write(struct.pack(">I", zero_block_weak(block)) + b"\xee" * strong_len)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
