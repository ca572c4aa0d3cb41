"""Whole-file signatures and deltas on several threads: ``workers=`` of
:func:`vexa.signature` and :func:`vexa.delta`.

The library cuts the input into ranges of a fixed length and joins their
outputs in order, so the result does not depend on the number of workers:
a signature is byte for byte the one-job signature, and a delta is the same
for any ``workers`` above 1 (and usually the one-job delta too: the seams
between ranges are delta'd again; where it differs, it is by a few bytes a
range).  Each task
runs with the GIL released.  Both files are paths (vexa opens them, with
its checks of outputs that are inputs, atomic and exclusive outputs), the
input a regular file: the ranges are read by position.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor, as_completed
from typing import Any, Callable, Optional, Tuple

from . import _vexa


def check_workers(workers: Any) -> int:
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int")
    if workers < 1:
        raise ValueError("workers must be at least 1")
    return workers


def _run(job: Any, workers: int, report: Optional[Callable[[int], None]]) -> Tuple[Any, ...]:
    # The pool takes tasks in index order, which keeps the outputs waiting
    # for their turn few.  ``report`` is called here, in the caller's
    # thread, with the input bytes written so far each time that grows.
    tasks = job.tasks
    if tasks > 0:
        with ThreadPoolExecutor(max_workers=min(workers, tasks)) as pool:
            futures = [pool.submit(job.run, k) for k in range(tasks)]
            reported = 0
            for future in as_completed(futures):
                future.result()
                done = job.done
                if report is not None and done > reported:
                    reported = done
                    report(done)
    stats: Tuple[Any, ...] = job.end()
    return stats


def signature(
    src_fd: int,
    dst_fd: int,
    block_len: int,
    strong_len: int,
    workers: int,
    range_len: int = 0,
    report: Optional[Callable[[int], None]] = None,
) -> Tuple[Any, ...]:
    """The statistics tuple of a signature of the file open on ``src_fd``,
    written to ``dst_fd`` on ``workers`` threads in ranges of ``range_len``
    bytes (0: the library's default)."""
    job = _vexa.Ranges.signature(src_fd, dst_fd, block_len, strong_len, range_len)
    return _run(job, workers, report)


def delta(
    sig: Any,
    src_fd: int,
    dst_fd: int,
    checksum: bool,
    workers: int,
    range_len: int = 0,
    report: Optional[Callable[[int], None]] = None,
) -> Tuple[Any, ...]:
    """The statistics tuple of a delta of the file open on ``src_fd`` against
    the loaded set ``sig``, written to ``dst_fd``."""
    return _run(_vexa.Ranges.delta(sig, src_fd, dst_fd, range_len, checksum), workers, report)
