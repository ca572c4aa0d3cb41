"""Every failure is an exception, raised before work for bad arguments."""

from typing import Any, List
from pathlib import Path
import io
import mmap
import os
import socket
import struct

import pytest

import vexa
from conftest import random_bytes

BASIS = random_bytes(20_000, 3)
NEW = BASIS[:9000] + b"changed" + BASIS[9000:]


def _sig(basis: bytes=BASIS, block_len: Any=1024) -> Any:
    out = io.BytesIO()
    vexa.signature(basis, out, block_len=block_len)
    return out.getvalue()


def _delta(new: bytes=NEW) -> Any:
    out = io.BytesIO()
    vexa.delta(_sig(), new, out)
    return out.getvalue()


SIG, DELTA = _sig(), _delta()
DELTA_MAGIC = struct.pack(">I", 0x76780236)

# (case, operation, input data, exception class, text in its log_line)
BAD_INPUTS = [
    ("sig cut in a record", "load", SIG[:-3], vexa.InputEndedError, None),
    ("sig cut in the header", "load", SIG[:7], vexa.InputEndedError, None),
    ("sig bad magic", "load", b"\x00" + SIG[1:], vexa.BadMagicError, "magic number   0x780136"),
    ("sig block length 0", "load", SIG[:4] + bytes(4) + SIG[8:12], vexa.CorruptError, "block length"),
    ("sig strong length 17", "load", SIG[:8] + struct.pack(">I", 17), vexa.CorruptError, "17"),
    ("delta bad magic", "patch", SIG, vexa.BadMagicError, "0x76780136"),
    ("delta reserved command", "patch", DELTA_MAGIC + b"\x55", vexa.CorruptError, "bogus command 0x55"),
    ("delta without END", "patch", DELTA[:-1], vexa.InputEndedError, None),
    ("delta cut in a literal", "patch", DELTA_MAGIC + b"\x05ab", vexa.InputEndedError, None),
    ("basis too short", "short", DELTA, vexa.InputEndedError, "unexpected end of basis"),
]


def _run_whole(op: Any, data: bytes) -> Any:
    if op == "load":
        vexa.load_signature(io.BytesIO(data))
    elif op == "patch":
        vexa.patch(BASIS, io.BytesIO(data), io.BytesIO())
    else:
        vexa.patch(io.BytesIO(BASIS[:5000]), data, io.BytesIO())


def _run_stream(op: Any, data: bytes) -> Any:
    job = vexa.LoadSignatureJob() if op == "load" else vexa.PatchJob(BASIS if op == "patch" else BASIS[:5000])
    for i in range(0, len(data), 3):
        job.feed(data[i : i + 3])
    job.finish()


@pytest.mark.parametrize("runner", [_run_whole, _run_stream], ids=["whole", "stream"])
@pytest.mark.parametrize("case,op,data,cls,text", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_raises_its_class(runner: Any, case: Any, op: Any, data: bytes, cls: Any, text: Any) -> None:
    with pytest.raises(cls) as info:
        runner(op, data)
    e = info.value
    assert isinstance(e, vexa.Error)
    assert e.message == vexa.Result(e.code).message and str(int(e.code)) in str(e)
    assert e.log_lines and e.log_lines[-1].endswith("job failed: " + e.message)
    if text:
        assert text in (e.log_line or "")


def test_error_code_and_message() -> None:
    with pytest.raises(vexa.CorruptError) as info:
        vexa.patch(BASIS, DELTA_MAGIC + b"\xff", io.BytesIO())
    e = info.value
    assert (e.code, e.message) == (vexa.Result.CORRUPT, "stream corrupt")
    assert e.log_line == "libvexa: ERROR: (vx_patch_s_run) bogus command 0xff"


def test_failed_job_refuses_more_work() -> None:
    job = vexa.PatchJob(BASIS)
    with pytest.raises(vexa.BadMagicError):
        job.feed(b"nope")
    with pytest.raises(ValueError, match="failed"):
        job.feed(DELTA)


def test_basis_path_too_short(tmp_path: Path) -> None:
    (tmp_path / "b").write_bytes(BASIS[:100])
    with pytest.raises(vexa.InputEndedError, match="offset 100"):
        vexa.patch(tmp_path / "b", DELTA, io.BytesIO())


def _text_file(tmp_path: Path) -> Any:
    return open(tmp_path / "t", "w+")


# (case, call) — each must raise before anything is written to tmp/out.
BAD_ARGS = [
    ("block_len 0", ValueError, lambda t: vexa.signature(BASIS, t / "out", block_len=0)),
    ("block_len -1", ValueError, lambda t: vexa.signature(BASIS, t / "out", block_len=-1)),
    ("block_len 2**31", ValueError, lambda t: vexa.signature(BASIS, t / "out", block_len=2**31)),
    ("strong_len 0", ValueError, lambda t: vexa.signature(BASIS, t / "out", strong_len=0)),
    ("strong_len 17", ValueError, lambda t: vexa.signature(BASIS, t / "out", strong_len=17)),
    ("block_len str", TypeError, lambda t: vexa.signature(BASIS, t / "out", block_len="2048")),  # type: ignore[arg-type]
    ("block_len bool", TypeError, lambda t: vexa.SignatureJob(block_len=True)),
    ("job strong_len 17", ValueError, lambda t: vexa.SignatureJob(strong_len=17)),
    ("text input", TypeError, lambda t: vexa.signature(_text_file(t), t / "out")),
    ("text output", TypeError, lambda t: vexa.signature(BASIS, io.StringIO())),
    ("int input", TypeError, lambda t: vexa.signature(3, t / "out")),  # type: ignore[arg-type]
    ("bytes output", TypeError, lambda t: vexa.signature(BASIS, b"out")),  # type: ignore[arg-type]
    ("str fed", TypeError, lambda t: vexa.SignatureJob().feed("text")),  # type: ignore[arg-type]
    ("max_length 0", ValueError, lambda t: vexa.SignatureJob().feed(b"x", max_length=0)),
    ("strided data", TypeError, lambda t: vexa.signature(memoryview(BASIS)[::2], t / "out")),
    ("delta job of no sig", TypeError, lambda t: vexa.DeltaJob(None)),  # type: ignore[arg-type]
    ("closed input", ValueError, lambda t: vexa.signature(_closed(), t / "out")),
    ("basis not seekable", ValueError, lambda t: vexa.PatchJob(_Unseekable())),
    ("basis pipe", ValueError, lambda t: vexa.patch(_pipe(t), DELTA, t / "out")),
    ("missing input", FileNotFoundError, lambda t: vexa.delta(SIG, t / "none", t / "out")),
    ("output is the input", ValueError, lambda t: vexa.signature(t / "in", t / "in")),
    ("patch output is the basis", ValueError, lambda t: vexa.patch(t / "in", DELTA, str(t / "in"))),
    ("signature constructed", TypeError, lambda t: vexa.Signature()),
]


def _closed() -> Any:
    f = io.BytesIO(b"data")
    f.close()
    return f


class _Unseekable(io.RawIOBase):
    def readable(self) -> Any:
        return True

    def readinto(self, b: Any) -> Any:
        return 0


_KEPT: List[int] = []  # descriptors that keep the fifos open


def _pipe(t: Any) -> Any:
    os.mkfifo(t / "fifo")
    fd = os.open(t / "fifo", os.O_RDWR | os.O_NONBLOCK)  # so opening for read does not wait
    _KEPT.append(fd)
    return t / "fifo"


@pytest.mark.parametrize("case,cls,call", BAD_ARGS, ids=[c[0] for c in BAD_ARGS])
def test_bad_argument_raises_before_work(tmp_path: Path, case: Any, cls: Any, call: Any) -> None:
    (tmp_path / "in").write_bytes(BASIS)
    with pytest.raises(cls):
        call(tmp_path)
    assert not (tmp_path / "out").exists()
    assert (tmp_path / "in").read_bytes() == BASIS


def _mapped(t: Any) -> Any:
    with open(t / "in", "r+b") as f:
        return mmap.mmap(f.fileno(), 0)


# (case, call(tmp_path, f, g)): each call names an output that is one of its
# inputs.  f is tmp/in open for update, g the same file again through a
# hard link: another object and another name on the same inode.
ALIASED = [
    ("patch basis object is new_out", lambda t, f, g: vexa.patch(f, DELTA, f)),
    ("patch new_out reopens the basis", lambda t, f, g: vexa.patch(f, DELTA, g)),
    ("patch basis path, new_out object", lambda t, f, g: vexa.patch(t / "in", DELTA, g)),
    ("patch raw basis, buffered new_out", lambda t, f, g: vexa.patch(open(t / "in", "rb", buffering=0), DELTA, g)),
    ("patch delta object is new_out", lambda t, f, g: vexa.patch(BASIS, f, f)),
    ("patch bytes basis object is new_out", lambda t, f, g: (lambda b: vexa.patch(b, DELTA, b))(io.BytesIO(BASIS))),
    ("patch mapped basis is new_out", lambda t, f, g: (lambda m: vexa.patch(m, DELTA, m))(_mapped(t))),
    ("signature basis is sig_out", lambda t, f, g: vexa.signature(f, g)),
    ("delta new is delta_out", lambda t, f, g: vexa.delta(SIG, f, g)),
    ("delta sig is delta_out", lambda t, f, g: vexa.delta(f, NEW, f)),
]


@pytest.mark.parametrize("case,call", ALIASED, ids=[c[0] for c in ALIASED])
def test_output_on_an_input_is_refused_before_work(tmp_path: Path, case: Any, call: Any) -> None:
    (tmp_path / "in").write_bytes(BASIS)
    os.link(tmp_path / "in", tmp_path / "link")
    with open(tmp_path / "in", "r+b") as f, open(tmp_path / "link", "r+b") as g:
        with pytest.raises(ValueError, match="also an input"):
            call(tmp_path, f, g)
    assert (tmp_path / "in").read_bytes() == BASIS


def test_socket_may_carry_the_signature_in_and_the_delta_out() -> None:
    # A socket holds nothing that writing could destroy: one connection, one
    # file object (with a descriptor to tell what it is) brings the
    # signature and takes the delta back.
    mine, theirs = socket.socketpair()
    with mine, theirs, mine.makefile("rwb", buffering=0) as conn:
        theirs.sendall(SIG)
        theirs.shutdown(socket.SHUT_WR)
        vexa.delta(conn, NEW, conn)
        mine.shutdown(socket.SHUT_WR)
        got = b"".join(iter(lambda: theirs.recv(65536), b""))
    assert got == DELTA


class _Failing(io.RawIOBase):
    """Reads well for a while, then fails with an error of its own."""

    def __init__(self, data: bytes, fail_at: Any, exc: Any) -> None:
        self.data, self.pos, self.fail_at, self.exc = data, 0, fail_at, exc

    def readable(self) -> Any:
        return True

    def seekable(self) -> Any:
        return True

    def seek(self, pos: Any, whence: Any=0) -> Any:
        self.pos = pos
        return pos

    def readinto(self, b: Any) -> Any:
        if self.pos >= self.fail_at:
            raise self.exc
        n = min(len(b), len(self.data) - self.pos, self.fail_at - self.pos)
        b[:n] = self.data[self.pos : self.pos + n]
        self.pos += n
        return n


class _TooGenerous(_Failing):
    def readinto(self, b: Any) -> Any:
        return len(b) + 1


@pytest.mark.parametrize(
    "call,exc",
    [
        (lambda: vexa.signature(_Failing(BASIS, 10_000, OSError(5, "disk gone")), io.BytesIO()), OSError),
        (lambda: vexa.patch(_Failing(BASIS, 3000, KeyError("x")), DELTA, io.BytesIO()), KeyError),
        (lambda: vexa.PatchJob(_Failing(BASIS, 3000, KeyError("x"))).feed(DELTA), KeyError),
        (lambda: vexa.signature(_TooGenerous(BASIS, 0, None), io.BytesIO()), ValueError),
        (lambda: vexa.patch(_TooGenerous(BASIS, 0, None), DELTA, io.BytesIO()), ValueError),
        (lambda: vexa.signature(BASIS, _BadWriter()), ZeroDivisionError),
    ],
    ids=["reader", "basis", "basis-stream", "reader-overrun", "basis-overrun", "writer"],
)
def test_file_object_errors_propagate(call: Any, exc: Any) -> None:
    with pytest.raises(exc):
        call()


class _BadWriter:
    def write(self, b: Any) -> Any:
        1 / 0


def test_job_used_from_its_own_callback_is_refused() -> None:
    class Reentrant(_Failing):
        def readinto(self, b: Any) -> Any:
            job.feed(b"")
            return 0

    job = vexa.PatchJob(Reentrant(BASIS, 0, None))
    with pytest.raises(RuntimeError, match="already running"):
        job.feed(DELTA)


def test_job_lifecycle_errors() -> None:
    job = vexa.SignatureJob()
    job.feed(b"abc")
    job.finish()
    with pytest.raises(ValueError, match="finish"):
        job.feed(b"more")
    job.close()
    with pytest.raises(ValueError, match="closed"):
        job.finish()


def test_write_failure_on_a_path_is_an_error() -> None:
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(vexa.InputOutputError) as info:
        vexa.signature(BASIS, "/dev/full")
    assert isinstance(info.value, OSError)
    assert "No space left on device" in (info.value.log_line or "")
