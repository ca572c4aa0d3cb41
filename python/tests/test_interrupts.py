"""Ctrl-C stops a long call within a few MiB of work, whatever its inputs and outputs.

The work is counted, not timed: the far end of a FIFO counts the bytes it
passes and sends SIGINT once it has passed AT of them; the call must raise
KeyboardInterrupt before SOON more have passed, where the whole run would
pass LIMIT.
"""

from typing import Any, List, Optional
from pathlib import Path
import io
import os
import random
import signal
import struct
import threading
import time

import pytest

import vexa

AT = 8 << 20
SOON = 64 << 20
LIMIT = 1 << 30
PIECE = 1 << 16

DELTA_MAGIC = struct.pack(">I", 0x76780236)
# A delta that never ends: LITERAL commands (4-byte length) of zeros.
ENDLESS_DELTA = (DELTA_MAGIC, b"\x43" + struct.pack(">I", PIECE) + bytes(PIECE))
# Four COPY commands (4-byte offset and length) of a whole 1 GiB basis.
COPIES = DELTA_MAGIC + (b"\x4f" + struct.pack(">II", 0, LIMIT)) * 4 + b"\x00"


def _sig_of(data: bytes) -> Any:
    out = io.BytesIO()
    vexa.signature(data, out)
    return out.getvalue()


UNRELATED_SIG = _sig_of(random.Random(4).randbytes(1 << 20))


class _FarEnd(threading.Thread):
    """Writes `first`, then `piece` over and over, into a FIFO (or reads
    everything from it); sends SIGINT after AT bytes; stops after LIMIT
    bytes, or when the other end closes.

    Stalled, it passes nothing after `first`: it sends SIGINT once the other
    end must be waiting in its system call for it, then waits until
    `released` (set once the call has raised) before it closes, which would
    end the wait; `waited_out` tells whether the call needed that.
    """

    def __init__(self, fifo: Any, write: Any, first: Any=b"", piece: Any=bytes(PIECE), stalled: Any=False) -> None:
        super().__init__(daemon=True)
        self.fifo, self.write, self.first, self.piece = fifo, write, first, piece
        self.stalled = stalled
        self.passed = 0
        self.at_signal: Optional[int] = None
        self.released = threading.Event()
        self.waited_out = False

    def _count(self, n: Any) -> Any:
        self.passed += n
        if self.at_signal is None and self.passed >= AT:
            self._interrupt()

    def _interrupt(self) -> Any:
        self.at_signal = self.passed
        os.kill(os.getpid(), signal.SIGINT)

    def _stall(self) -> Any:
        time.sleep(0.2)  # the other end reaches its read or write long before
        self._interrupt()
        self.waited_out = not self.released.wait(10)

    def run(self) -> None:
        if self.write:
            with open(self.fifo, "wb", buffering=0) as f:
                try:
                    self._count(f.write(self.first))
                    if self.stalled:
                        self._stall()
                        return
                    while self.passed < LIMIT:
                        self._count(f.write(self.piece))
                except BrokenPipeError:
                    pass
        else:
            with open(self.fifo, "rb", buffering=0) as f:
                if self.stalled:
                    self._stall()
                while True:
                    got = f.read(PIECE)
                    if not got:
                        break
                    self._count(len(got))


def _endless_input(t: Any, **kw: Any) -> Any:
    return _FarEnd(t, True, **kw)


# (case, far end of the FIFO, call with the FIFO's path).  File objects are
# io's own, so no Python code (that would see the signal itself) runs
# between the library's steps.
CASES = [
    ("signature, path in", _endless_input, lambda p: vexa.signature(p, os.devnull)),
    ("signature, file object in", _endless_input, lambda p: vexa.signature(open(p, "rb"), os.devnull)),
    ("delta, path in", _endless_input, lambda p: vexa.delta(UNRELATED_SIG, p, os.devnull)),
    ("delta, loaded sig, file object in", _endless_input,
     lambda p: vexa.delta(vexa.load_signature(UNRELATED_SIG), open(p, "rb", buffering=0), os.devnull)),
    ("patch, path delta in", lambda t: _FarEnd(t, True, *ENDLESS_DELTA), lambda p: vexa.patch(b"", p, os.devnull)),
    ("load, path in", lambda t: _FarEnd(t, True, _sig_of(b"x")[:12], bytes(12 * 1024)), vexa.load_signature),
    ("delta, bytes in, path out", lambda t: _FarEnd(t, False),
     lambda p: vexa.delta(UNRELATED_SIG, bytes(LIMIT), p)),
    ("delta, bytes in, file object out", lambda t: _FarEnd(t, False),
     lambda p: vexa.delta(UNRELATED_SIG, bytes(LIMIT), open(p, "wb"))),
    ("patch, bytes basis and delta, path out", lambda t: _FarEnd(t, False),
     lambda p: vexa.patch(bytes(LIMIT), COPIES, p)),
    # Waiting for a pipe that stays silent (or full) is no work, but Ctrl-C
    # must end it too.
    ("signature, path in, stalled", lambda t: _FarEnd(t, True, b"x", stalled=True),
     lambda p: vexa.signature(p, os.devnull)),
    ("delta, bytes in, path out, stalled", lambda t: _FarEnd(t, False, stalled=True),
     lambda p: vexa.delta(UNRELATED_SIG, bytes(LIMIT), p)),
]


@pytest.fixture
def sigint_raises() -> Any:
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, old)


@pytest.mark.parametrize("case,far_end,call", CASES, ids=[c[0] for c in CASES])
def test_whole_file_call_stops_soon_after_sigint(tmp_path: Path, sigint_raises: Any, case: Any, far_end: Any, call: Any) -> None:
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    other = far_end(fifo)
    other.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(fifo)
    finally:
        other.released.set()
        other.join(30)
    assert not other.is_alive() and not other.waited_out
    assert other.at_signal is not None
    assert other.passed - other.at_signal < SOON


@pytest.mark.parametrize("call", ["feed", "finish"])
def test_job_call_looks_for_signals_every_few_mib(call: Any) -> None:
    # SIGALRM every millisecond; its handler, run where the job looks for
    # signals, notes how far the job has come, and interrupts the 20th time.
    # Between two notes the job did at most the work between two looks
    # (and a millisecond's).
    data = bytes(LIMIT)  # zeros the system maps on demand: no memory to speak of
    job = vexa.SignatureJob(block_len=4096)
    seen: List[int] = []

    def note(signum: Any, frame: Any) -> Any:
        if len(seen) < 20:  # an alarm or two more may come before the timer stops
            seen.append(job.stats.sig_blocks * 4096)
            if len(seen) == 20:
                raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, note)
    try:
        if call == "finish":
            assert len(job.feed(data, max_length=12)) == 12  # the header; the rest stays pending
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        with pytest.raises(KeyboardInterrupt):
            getattr(job, call)(*([data] if call == "feed" else []), max_length=-1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert len(seen) == 20 and seen[-1] < LIMIT
    assert max(b - a for a, b in zip(seen, seen[1:])) < SOON
    with pytest.raises(ValueError, match="failed"):
        job.finish()
