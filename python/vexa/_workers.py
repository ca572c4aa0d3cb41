"""Whole-file signatures and deltas on several threads: ``workers=`` of
:func:`vexa.signature` and :func:`vexa.delta`.

The library cuts the input into ranges of a fixed length and joins their
outputs in order, so the result does not depend on the number of workers:
a signature is byte for byte the one-job signature, and a delta is the same
for any ``workers`` above 1 (and usually the one-job delta too: the seams
between ranges are delta'd again; where it differs, it is by a few bytes a
range).  Each task
runs with the GIL released.  Both files must be paths, the input a regular
file: the ranges are read by position.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Tuple

from . import _vexa


def check_workers(workers: Any) -> int:
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int")
    if workers < 1:
        raise ValueError("workers must be at least 1")
    return workers


def _path(obj: Any, what: str) -> str:
    # bytes are data to the package, never a file name.
    if isinstance(obj, (str, os.PathLike)):
        return os.fsdecode(obj)
    raise TypeError("%s must be a path when workers is above 1" % what)


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _run(job: Any, workers: int) -> Tuple[Any, ...]:
    # The pool takes tasks in index order, which keeps the outputs waiting
    # for their turn few.
    tasks = job.tasks
    if tasks > 0:
        with ThreadPoolExecutor(max_workers=min(workers, tasks)) as pool:
            for _ in pool.map(job.run, range(tasks)):
                pass
    return job.end()


def signature(
    basis: Any, sig_out: Any, block_len: int, strong_len: int, workers: int, range_len: int = 0
) -> Tuple[Any, ...]:
    """The statistics tuple of a signature of ``basis`` written on ``workers`` threads,
    in ranges of ``range_len`` bytes (0: the library's default)."""
    src, dst = _path(basis, "basis"), _path(sig_out, "sig_out")
    if _same_file(src, dst):
        raise ValueError("sig_out is the basis")
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        return _run(_vexa.Ranges.signature(fin.fileno(), fout.fileno(), block_len, strong_len, range_len), workers)


def delta(
    sig: Any, new: Any, delta_out: Any, checksum: bool, workers: int, range_len: int = 0
) -> Tuple[Any, ...]:
    """The statistics tuple of a delta of ``new`` against the loaded set ``sig``."""
    src, dst = _path(new, "new"), _path(delta_out, "delta_out")
    if _same_file(src, dst):
        raise ValueError("delta_out is the new file")
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        return _run(_vexa.Ranges.delta(sig, fin.fileno(), fout.fileno(), range_len, checksum), workers)
