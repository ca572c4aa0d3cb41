"""Shared fixtures of the vexa tests.

The package under test is the one built in the CMake tree named by
VX_BUILD_DIR (which also holds the mivra the outputs are compared with), or
else the installed one, with mivra from PATH.
"""

import os
import random
import shutil
import subprocess
import sys
from typing import Any, Optional, Tuple

import pytest

_BUILD = os.environ.get("VX_BUILD_DIR")
if _BUILD:
    sys.path.insert(0, os.path.join(os.path.abspath(_BUILD), "python"))
    MIVRA: Optional[str] = os.path.join(os.path.abspath(_BUILD), "mivra")
else:
    MIVRA = shutil.which("mivra")

import vexa  # noqa: E402  (after the path is set)


def random_bytes(n: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(n)


def edited(data: bytes, edits: int, seed: int) -> bytes:
    """`data` with scattered overwrites, inserts and deletions of 1 to 64 bytes."""
    rng = random.Random(seed)
    cuts = sorted(rng.sample(range(len(data)), edits)) if data else []
    out, prev = [], 0
    for c in cuts:
        if c < prev:
            continue
        out.append(data[prev:c])
        n = rng.randint(1, 64)
        kind = rng.randrange(3)
        if kind == 0:
            out.append(rng.randbytes(n))
            prev = c + n
        elif kind == 1:
            out.append(rng.randbytes(n))
            prev = c
        else:
            prev = c + n
    out.append(data[prev:])
    return b"".join(out)


@pytest.fixture(scope="session")
def pair() -> Tuple[bytes, bytes]:
    """A 300 KB basis and a new version of it with 40 small edits."""
    basis = random_bytes(300_000, 1)
    return basis, edited(basis, 40, 2)


def feed_all(job: Any, data: bytes, seed: int, most: int = 5000) -> bytes:
    """Runs a streaming job over `data` in pieces of random sizes (empty ones too)."""
    rng = random.Random(seed)
    out, pos = [], 0
    while pos < len(data):
        n = rng.randint(0, most)
        out.append(job.feed(data[pos : pos + n]))
        pos += n
    out.append(job.finish())
    return b"".join(out)


def mivra(*args: str, stdin: bytes = b"") -> "subprocess.CompletedProcess[bytes]":
    if not MIVRA or not os.path.exists(MIVRA):
        pytest.skip("no mivra to compare with (set VX_BUILD_DIR)")
    return subprocess.run([MIVRA, *args], input=stdin, capture_output=True, check=False)
