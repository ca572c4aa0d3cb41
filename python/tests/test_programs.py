"""What a real program needs of the package: many files in many processes,
streams of several deltas, errors that name their file, progress, and
outputs that a failure leaves as they were."""

import concurrent.futures
import io
import os
import pickle
import stat
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

import pytest

import vexa
from conftest import edited, random_bytes

BASIS = random_bytes(200_000, 31)
NEW = edited(BASIS, 30, 32)
SIG = vexa.signature_bytes(BASIS, block_len=512)


def _delta_of(new: bytes, checksum: bool = True) -> bytes:
    return vexa.delta_bytes(SIG, new, checksum)


# ---- Signatures between processes ---------------------------------------------


def test_signature_pickles_as_its_file() -> None:
    sig = vexa.Signature.from_bytes(SIG)
    assert sig.to_bytes() == SIG
    back = pickle.loads(pickle.dumps(sig))
    assert (back.block_len, back.strong_len, back.block_count) == (512, 8, sig.block_count)
    assert back.to_bytes() == SIG
    assert vexa.delta_bytes(back, NEW) == vexa.delta_bytes(sig, NEW)


def _sig_file(block_len: int, strong_len: int, records: int) -> bytes:
    head = b"vx\x016" + block_len.to_bytes(4, "big") + strong_len.to_bytes(4, "big")
    return head + random_bytes(records * (4 + strong_len), 37)


@pytest.mark.parametrize(
    "data",
    [_sig_file(2048, 8, 0), _sig_file(1, 0, 3), _sig_file(2**31 - 1, 16, 5), _sig_file(700, 3, 1000)],
    ids=["no blocks", "strong length 0", "largest lengths", "odd lengths"],
)
def test_a_signature_file_comes_back_as_loaded(data: bytes) -> None:
    sig = vexa.Signature.from_bytes(data)
    assert sig.to_bytes() == data
    assert pickle.loads(pickle.dumps(sig)).to_bytes() == data


def _delta_in_worker(sig: vexa.Signature, new: bytes) -> bytes:
    return vexa.delta_bytes(sig, new)


def test_signature_goes_to_worker_processes() -> None:
    sig = vexa.load_signature(SIG)
    news = [edited(BASIS, 10, seed) for seed in range(40, 44)]
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        got = list(pool.map(_delta_in_worker, [sig] * len(news), news))
    assert got == [vexa.delta_bytes(sig, n) for n in news]
    assert [vexa.patch_bytes(BASIS, d) for d in got] == news


# ---- Several deltas in one stream -----------------------------------------------


@pytest.mark.parametrize("checksum", [True, False])
@pytest.mark.parametrize("piece", [1, 29, 4096, 1 << 20])
def test_unused_data_finds_where_each_delta_ends(checksum: bool, piece: int) -> None:
    news = [NEW, edited(BASIS, 5, 33), b""]
    deltas = [_delta_of(n, checksum) for n in news]
    stream = b"".join(deltas) + b"tail"
    rest, got = stream, []
    for _ in news:
        job = vexa.PatchJob(BASIS, checksum=checksum)
        out, fed = [], 0
        while not job.eof:
            if fed >= len(rest):
                out.append(job.finish())  # the last delta without a record ends at finish()
                break
            out.append(job.feed(rest[fed : fed + piece]))
            fed += piece
        while not job.done:
            out.append(job.finish())
        got.append(b"".join(out))
        fed = min(fed, len(rest))
        assert job.stats.in_bytes == fed - len(job.unused_data) == len(deltas[len(got) - 1])
        rest = job.unused_data + rest[fed:]
    assert got == news
    assert rest == b"tail"


@pytest.mark.parametrize("checksum", [True, False])
@pytest.mark.parametrize("first", [b"", b"abc"])
def test_a_job_may_end_in_a_step_that_moves_nothing(checksum: bool, first: bytes) -> None:
    # finish() after all input was fed: the job's last step leaves END in
    # its tube and moves nothing, which is no stall.
    job = vexa.DeltaJob(SIG, checksum)
    d = job.feed(first) + job.feed(b"") + job.finish()
    assert job.done and vexa.patch_bytes(BASIS, d) == first


def test_input_fed_after_the_end_is_kept() -> None:
    job = vexa.PatchJob(BASIS)
    assert job.feed(_delta_of(NEW) + b"ab") == NEW
    assert job.eof and job.done
    job.feed(b"cd")
    assert job.unused_data == b"abcd"


# ---- Byte counts ------------------------------------------------------------------


@pytest.mark.parametrize(
    "run, in_len, out_len",
    [
        (lambda out: vexa.signature(BASIS, out, block_len=512), len(BASIS), len(SIG)),
        (lambda out: vexa.delta(SIG, NEW, out), len(NEW), len(_delta_of(NEW))),
        (lambda out: vexa.patch(BASIS, _delta_of(NEW), out), len(_delta_of(NEW)), len(NEW)),
    ],
    ids=["signature", "delta", "patch"],
)
def test_stats_count_the_bytes_in_and_out(run: Callable[[Any], vexa.Stats], in_len: int, out_len: int) -> None:
    stats = run(io.BytesIO())
    assert (stats.in_bytes, stats.out_bytes) == (in_len, out_len)
    assert vexa.load_signature(SIG).stats.in_bytes == len(SIG)


# ---- Errors with their file ---------------------------------------------------------


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize(
    "run",
    [
        lambda out: vexa.signature(BASIS, out),
        lambda out: vexa.delta(SIG, NEW, out),
        lambda out: vexa.patch(BASIS, _delta_of(NEW), out),
    ],
    ids=["signature", "delta", "patch"],
)
@pytest.mark.parametrize("as_file", [False, True], ids=["path", "file object"])
def test_a_full_disk_raises_oserror_with_errno_and_file(run: Callable[[Any], Any], as_file: bool) -> None:
    if as_file:
        with open("/dev/full", "wb", buffering=0) as f, pytest.raises(OSError) as info:
            run(f)
        assert info.value.errno == 28
        return
    with pytest.raises(vexa.InputOutputError) as err:
        run("/dev/full")
    e = err.value
    assert isinstance(e, OSError)
    assert (e.errno, e.strerror, e.filename) == (28, os.strerror(28), "/dev/full")
    assert "/dev/full" in str(e) and "Errno 28" in str(e)
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), again.errno, again.filename) == (vexa.InputOutputError, 28, "/dev/full")


# ---- Progress -------------------------------------------------------------------------


def _feed_finish(job: vexa.SignatureJob, data: bytes) -> bytes:
    return job.feed(data, -1) + job.finish(-1)


BIG = random_bytes(9 << 20, 34)
BIG_NEW = edited(BIG, 50, 35)


@pytest.mark.parametrize(
    "run, total",
    [
        (lambda p: vexa.signature(BIG, io.BytesIO(), progress=p), len(BIG)),
        (lambda p: vexa.delta(vexa.signature_bytes(BIG), BIG_NEW, io.BytesIO(), progress=p), len(BIG_NEW)),
        (
            lambda p: vexa.patch(BIG, io.BytesIO(vexa.delta_bytes(vexa.signature_bytes(BIG), BIG_NEW)),
                                 io.BytesIO(), progress=p),
            len(vexa.delta_bytes(vexa.signature_bytes(BIG), BIG_NEW)),
        ),
        (lambda p: _feed_finish(vexa.SignatureJob(progress=p, total=len(BIG)), BIG), len(BIG)),
    ],
    ids=["signature", "delta", "patch from a file object", "job"],
)
def test_progress_is_called_with_bytes_done_and_total(run: Callable[[Any], Any], total: int) -> None:
    calls: List[Tuple[int, Optional[int]]] = []
    run(lambda done, t: calls.append((done, t)))
    done = [c[0] for c in calls]
    assert done == sorted(done) and all(t == total for _, t in calls)
    assert calls[-1][0] == total
    # At most one call per 4 MiB or 0.1 s: a few here, never one per buffer.
    assert 1 <= len(calls) <= 40


def test_progress_ends_at_the_total() -> None:
    calls: List[Tuple[int, Optional[int]]] = []
    vexa.signature(BIG, io.BytesIO(), progress=lambda d, t: calls.append((d, t)))
    assert calls[-1] == (len(BIG), len(BIG))
    assert 2 <= len(calls) <= 3 + len(BIG) // (4 << 20) + 10  # byte steps, a few timed ones


def test_progress_total_is_none_when_unknown() -> None:
    calls: List[Tuple[int, Optional[int]]] = []
    job = vexa.SignatureJob(progress=lambda d, t: calls.append((d, t)))
    job.feed(BASIS)
    job.finish()
    assert calls[-1] == (len(BASIS), None)


def test_an_exception_in_progress_fails_the_job() -> None:
    def stop(done: int, total: Optional[int]) -> None:
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        vexa.signature(BIG, io.BytesIO(), progress=stop)
    job = vexa.SignatureJob(progress=stop)
    with pytest.raises(RuntimeError):
        job.feed(BIG)
    with pytest.raises(ValueError, match="failed"):
        job.feed(b"")


# ---- Safe outputs ----------------------------------------------------------------------


def _bad_patch(out: Path, **kw: Any) -> None:
    # Another basis of the same length: every COPY reads wrong bytes.
    with pytest.raises(vexa.CorruptError):
        vexa.patch(random_bytes(len(BASIS), 36), _delta_of(NEW), out, **kw)


def test_atomic_output_is_untouched_by_a_failure(tmp_path: Path) -> None:
    out = tmp_path / "out"
    out.write_bytes(b"old contents")
    _bad_patch(out, atomic=True)
    assert out.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["out"]
    _bad_patch(tmp_path / "new", atomic=True)
    assert os.listdir(tmp_path) == ["out"]
    # Without it the target holds what was written before the failure.
    _bad_patch(out)
    assert out.read_bytes() != b"old contents"


def test_atomic_output_keeps_the_mode_and_may_be_the_basis(tmp_path: Path) -> None:
    target = tmp_path / "file"
    target.write_bytes(BASIS)
    target.chmod(0o640)
    delta = tmp_path / "d"
    delta.write_bytes(_delta_of(NEW))
    with pytest.raises(ValueError, match="also an input"):
        vexa.patch(target, delta, target)
    assert vexa.patch(target, delta, target, atomic=True).checksum_verified
    assert target.read_bytes() == NEW
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["d", "file"]


@pytest.mark.parametrize("atomic", [False, True])
def test_exclusive_refuses_an_existing_output(tmp_path: Path, atomic: bool) -> None:
    out = tmp_path / "sig"
    vexa.signature(BASIS, out, exclusive=True, atomic=atomic)
    assert out.read_bytes() == vexa.signature_bytes(BASIS)
    with pytest.raises(FileExistsError):
        vexa.signature(b"other", out, exclusive=True, atomic=atomic)
    assert out.read_bytes() == vexa.signature_bytes(BASIS)
    assert os.listdir(tmp_path) == ["sig"]


def test_an_exclusive_name_taken_during_the_run_leaves_no_temporary_file(tmp_path: Path) -> None:
    out = tmp_path / "sig"

    def take_the_name(done: int, total: Optional[int]) -> None:
        if done == total:  # the last call, before the output is committed
            out.write_bytes(b"someone else's")

    with pytest.raises(FileExistsError):
        vexa.signature(BASIS, out, exclusive=True, atomic=True, progress=take_the_name)
    assert out.read_bytes() == b"someone else's"
    assert os.listdir(tmp_path) == ["sig"]


def test_atomic_and_exclusive_are_for_paths() -> None:
    with pytest.raises(ValueError, match="path"):
        vexa.signature(BASIS, io.BytesIO(), atomic=True)


# ---- Streams ----------------------------------------------------------------------------


def _jobs() -> List[Tuple[str, Callable[[], Any], bytes, bytes]]:
    delta = _delta_of(NEW)
    return [
        ("signature", lambda: vexa.SignatureJob(block_len=512), BASIS, SIG),
        ("delta", lambda: vexa.DeltaJob(SIG), NEW, delta),
        ("patch", lambda: vexa.PatchJob(BASIS), delta, NEW),
    ]


@pytest.mark.parametrize("name, make, data, want", _jobs(), ids=[j[0] for j in _jobs()])
@pytest.mark.parametrize("size", [1, 1000, 1 << 20])
def test_stream_reader_and_writer(name: str, make: Callable[[], Any], data: bytes, want: bytes, size: int) -> None:
    with make().stream_reader(io.BytesIO(data), read_size=size) as r:
        assert isinstance(r, io.RawIOBase)
        got = (r.read(size) or b"") + r.readall()
    assert got == want
    with io.BufferedReader(make().stream_reader(io.BytesIO(data), read_size=size)) as br:
        assert br.read() == want
    dest = io.BytesIO()
    with make().stream_writer(dest, write_size=size, closefd=False) as w:
        for i in range(0, len(data), 7777):
            assert w.write(data[i : i + 7777]) == len(data[i : i + 7777])
    assert dest.getvalue() == want


@pytest.mark.parametrize("name, make, data, want", _jobs(), ids=[j[0] for j in _jobs()])
def test_copy_stream_and_one_shots(name: str, make: Callable[[], Any], data: bytes, want: bytes) -> None:
    dest = io.BytesIO()
    assert make().copy_stream(io.BytesIO(data), dest, read_size=999, write_size=4096) == (len(data), len(want))
    assert dest.getvalue() == want
    one_shot: Dict[str, Callable[[], bytes]] = {
        "signature": lambda: vexa.signature_bytes(data, block_len=512),
        "delta": lambda: vexa.delta_bytes(SIG, data),
        "patch": lambda: vexa.patch_bytes(BASIS, data),
    }
    assert one_shot[name]() == want


def test_patch_bytes_bounds_the_new_file() -> None:
    delta = _delta_of(NEW)
    assert vexa.patch_bytes(BASIS, delta, max_length=len(NEW)) == NEW
    with pytest.raises(ValueError, match="longer"):
        vexa.patch_bytes(BASIS, delta, max_length=len(NEW) - 1)


def test_a_stream_writer_on_a_failed_job_closes_without_finishing() -> None:
    dest = io.BytesIO()
    w = vexa.PatchJob(BASIS).stream_writer(dest, closefd=False)
    with pytest.raises(vexa.BadMagicError):
        w.write(b"not a delta")
    w.close()
    assert w.closed and dest.getvalue() == b""


# ---- Typing and namespace ------------------------------------------------------------------


def test_namespace_shows_the_package_only() -> None:
    names = dir(vexa)
    for private in ("Any", "IO", "os", "io", "logging", "dataclass", "contextlib"):
        assert private not in names
    assert set(vexa.__all__) <= set(names)


def test_enter_returns_the_job_itself() -> None:
    with vexa.LoadSignatureJob() as lj:
        lj.feed(SIG)
        assert lj.finish().block_count == vexa.load_signature(SIG).block_count
