"""workers= of vexa.signature and vexa.delta: the output does not depend on
the number of threads, a signature is the one-job signature, and a delta
patches back (with vexa.patch, which checks its record, and with mivra)."""

import os
import subprocess
import threading
from pathlib import Path
from typing import Any, Callable, List, Optional, Tuple, Type

import pytest

import vexa
from vexa import _workers

from conftest import MIVRA, edited, random_bytes

THREADS = (2, 3, 15)

# (name, basis length, new file from the basis, block length, range length)
CASES: List[Tuple[str, int, Callable[[bytes], bytes], int, int]] = [
    ("shorter than a range", 700, lambda b: edited(b, 3, 1), 64, 4096),
    ("boundary inside a matching block", 5000, lambda b: b, 64, 1000),
    ("many ranges", 200000, lambda b: edited(b, 40, 2), 128, 7001),
    ("empty new file", 3000, lambda b: b"", 64, 1000),
    ("block longer than a range", 5000, lambda b: edited(b, 5, 3), 512, 100),
    ("unrelated", 20000, lambda b: random_bytes(60000, 9), 256, 20000),
]


def _write(path: Path, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def _read(path: Path) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _sig_ranges(src: Path, dst: Path, block_len: int, strong_len: int, threads: int, range_len: int) -> None:
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        _workers.signature(fin.fileno(), fout.fileno(), block_len, strong_len, threads, range_len)


def _delta_ranges(
    sig: object, src: Path, dst: Path, checksum: bool, threads: int, range_len: int
) -> None:
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        _workers.delta(sig, fin.fileno(), fout.fileno(), checksum, threads, range_len)


@pytest.mark.parametrize("name,basis_len,make_new,block_len,range_len", CASES, ids=[c[0] for c in CASES])
def test_ranges_alike_on_every_thread_count(
    tmp_path: Path, name: str, basis_len: int, make_new: Callable[[bytes], bytes], block_len: int, range_len: int
) -> None:
    basis = random_bytes(basis_len, 7)
    new = make_new(basis)
    _write(tmp_path / "basis", basis)
    _write(tmp_path / "new", new)

    vexa.signature(tmp_path / "basis", tmp_path / "sig", block_len, 8)
    one_sig = _read(tmp_path / "sig")
    for t in (1,) + THREADS:
        _sig_ranges(tmp_path / "basis", tmp_path / "sig.t", block_len, 8, t, range_len)
        assert _read(tmp_path / "sig.t") == one_sig, t

    sig = vexa.load_signature(tmp_path / "sig")
    for checksum in (False, True):
        _delta_ranges(sig._sig, tmp_path / "new", tmp_path / "delta", checksum, 1, range_len)
        first = _read(tmp_path / "delta")
        for t in THREADS:
            _delta_ranges(sig._sig, tmp_path / "new", tmp_path / "delta.t", checksum, t, range_len)
            assert _read(tmp_path / "delta.t") == first, t
        stats = vexa.patch(tmp_path / "basis", tmp_path / "delta", tmp_path / "out")
        assert _read(tmp_path / "out") == new
        assert stats.checksum_verified == checksum
        subprocess.run([str(MIVRA), "patch", str(tmp_path / "basis"), str(tmp_path / "delta"),
                        str(tmp_path / "out.cli")], check=True)
        assert _read(tmp_path / "out.cli") == new


def test_public_workers_over_several_default_ranges(tmp_path: Path) -> None:
    # Larger than two of the library's ranges, so that the default cut is used.
    basis = random_bytes(40 << 20, 11)
    new = edited(basis, 200, 12)
    _write(tmp_path / "basis", basis)
    _write(tmp_path / "new", new)
    vexa.signature(tmp_path / "basis", tmp_path / "sig")
    s4 = vexa.signature(tmp_path / "basis", tmp_path / "sig4", workers=4)
    assert _read(tmp_path / "sig4") == _read(tmp_path / "sig")
    assert s4.sig_blocks == (len(basis) + 2047) // 2048

    one = vexa.delta(tmp_path / "sig", tmp_path / "new", tmp_path / "delta1")
    d2 = vexa.delta(tmp_path / "sig", tmp_path / "new", tmp_path / "delta2", workers=2)
    vexa.delta(tmp_path / "sig", tmp_path / "new", tmp_path / "delta8", workers=8)
    assert _read(tmp_path / "delta2") == _read(tmp_path / "delta8")
    assert d2.lit_bytes + d2.copy_bytes == len(new)
    size1 = os.path.getsize(tmp_path / "delta1")
    assert os.path.getsize(tmp_path / "delta2") <= size1 * 1.001 + 3 * 2048
    assert one.lit_bytes + one.copy_bytes == len(new)
    vexa.patch(tmp_path / "basis", tmp_path / "delta8", tmp_path / "out")
    assert _read(tmp_path / "out") == new


def test_workers_release_the_gil(tmp_path: Path) -> None:
    # Another Python thread keeps running while a run by ranges works.
    basis = random_bytes(40 << 20, 13)
    _write(tmp_path / "basis", basis)
    ticks: List[int] = []
    stop = threading.Event()

    def ticker() -> None:
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        before = len(ticks)
        vexa.signature(tmp_path / "basis", tmp_path / "sig", workers=3)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during > 0


@pytest.mark.parametrize("workers,error", [(0, ValueError), (-2, ValueError), (1.5, TypeError), (True, TypeError)])
def test_bad_workers(tmp_path: Path, workers: Any, error: Type[Exception]) -> None:
    _write(tmp_path / "basis", b"abc")
    with pytest.raises(error):
        vexa.signature(tmp_path / "basis", tmp_path / "sig", workers=workers)
    vexa.signature(tmp_path / "basis", tmp_path / "sig")
    with pytest.raises(error):
        vexa.delta(tmp_path / "sig", tmp_path / "basis", tmp_path / "d", workers=workers)


def test_workers_need_paths(tmp_path: Path) -> None:
    _write(tmp_path / "basis", b"abc" * 1000)
    with pytest.raises(TypeError):
        vexa.signature(b"abc" * 1000, tmp_path / "sig", workers=2)
    with open(tmp_path / "basis", "rb") as f, pytest.raises(TypeError):
        vexa.signature(f, tmp_path / "sig", workers=2)
    with pytest.raises(ValueError):
        vexa.signature(tmp_path / "basis", tmp_path / "basis", workers=2)
    assert _read(tmp_path / "basis") == b"abc" * 1000


def test_input_that_is_no_regular_file(tmp_path: Path) -> None:
    # A pipe cannot be read by position: the run refuses it with the
    # library's error rather than reading it wrong.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: open(fifo, "wb").close())
    writer.start()
    try:
        with pytest.raises(vexa.ParamError):
            vexa.signature(fifo, tmp_path / "sig", workers=2)
    finally:
        writer.join()


def test_workers_write_atomic_and_exclusive_outputs(tmp_path: Path) -> None:
    # The run by ranges opens its output as one job does.
    basis = random_bytes(3 << 20, 17)
    _write(tmp_path / "basis", basis)
    vexa.signature(tmp_path / "basis", tmp_path / "sig")
    _write(tmp_path / "sig.a", b"old")
    os.chmod(tmp_path / "sig.a", 0o640)
    vexa.signature(tmp_path / "basis", tmp_path / "sig.a", workers=2, atomic=True)
    assert _read(tmp_path / "sig.a") == _read(tmp_path / "sig")
    assert os.stat(tmp_path / "sig.a").st_mode & 0o777 == 0o640
    with pytest.raises(FileExistsError):
        vexa.delta(tmp_path / "sig", tmp_path / "basis", tmp_path / "sig.a", workers=2, exclusive=True)
    assert _read(tmp_path / "sig.a") == _read(tmp_path / "sig")
    assert sorted(os.listdir(tmp_path)) == ["basis", "sig", "sig.a"]


@pytest.mark.parametrize("run", ["signature", "delta", "checked delta"])
def test_workers_report_progress_by_ranges(tmp_path: Path, run: str) -> None:
    # Three of the library's ranges and a bit: the calls grow with the
    # ranges written, in the caller's thread, and end at the total.
    basis = random_bytes((24 << 20) + 5000, 17)
    _write(tmp_path / "basis", basis)
    vexa.signature(tmp_path / "basis", tmp_path / "sig")
    calls: List[Tuple[int, Optional[int]]] = []
    threads: List[threading.Thread] = []

    def progress(done: int, total: Optional[int]) -> None:
        calls.append((done, total))
        threads.append(threading.current_thread())

    if run == "signature":
        vexa.signature(tmp_path / "basis", tmp_path / "out", workers=4, progress=progress)
    else:
        vexa.delta(tmp_path / "sig", tmp_path / "basis", tmp_path / "out",
                   checksum=run == "checked delta", workers=4, progress=progress)
    total = len(basis)
    assert all(t == total for _, t in calls)
    done = [d for d, _ in calls]
    # How many calls there are depends on how the threads run.
    assert done == sorted(set(done)), calls
    assert done[-1] == total, calls
    assert set(threads) == {threading.current_thread()}


def test_progress_is_reported_while_the_tasks_run() -> None:
    # A run whose task k waits until progress has been reported k times:
    # it ends only if each report comes as soon as the bytes written grow.
    reports: List[int] = []
    grew = threading.Condition()

    class Run:
        tasks = 3
        written = 0

        @property
        def done(self) -> int:
            with grew:
                return self.written

        def run(self, k: int) -> None:
            with grew:
                assert grew.wait_for(lambda: len(reports) >= k, timeout=30), (k, reports)
                self.written += 10

        def end(self) -> Tuple[Any, ...]:
            return ()

    def report(done: int) -> None:
        with grew:
            reports.append(done)
            grew.notify_all()

    _workers._run(Run(), 3, report)
    assert reports == [10, 20, 30]


def test_an_exception_in_progress_fails_a_run_by_ranges(tmp_path: Path) -> None:
    basis = random_bytes(20 << 20, 18)
    _write(tmp_path / "basis", basis)

    def stop(done: int, total: Optional[int]) -> None:
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vexa.signature(tmp_path / "basis", tmp_path / "sig", workers=3, progress=stop, atomic=True)
    assert not (tmp_path / "sig").exists()
    assert os.listdir(tmp_path) == ["basis"]
