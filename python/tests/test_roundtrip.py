"""Signature, delta and patch round trips through every way in and out."""

from typing import Any, List, Tuple, Union
from pathlib import Path
import io
import struct

import pytest

import vexa
from conftest import edited, feed_all, random_bytes


def _as(kind: Any, data: bytes, tmp_path: Path, name: Any) -> Any:
    """`data` as an input of the given kind."""
    if kind == "path":
        p = tmp_path / name
        p.write_bytes(data)
        return p if name.endswith("p") else str(p)  # os.PathLike and str
    if kind == "file":
        return io.BytesIO(data)
    if kind == "raw":
        p = tmp_path / name
        p.write_bytes(data)
        return open(p, "rb", buffering=0)
    return bytearray(data)  # bytes-like data


def _out(kind: Any, tmp_path: Path, name: Any) -> Any:
    if kind == "path":
        return str(tmp_path / name)
    return io.BytesIO()


def _read(out: Any) -> Any:
    if isinstance(out, io.BytesIO):
        return out.getvalue()
    with open(out, "rb") as f:
        return f.read()


@pytest.mark.parametrize(
    "in_kind,out_kind",
    [("path", "path"), ("file", "file"), ("data", "file"), ("raw", "path"), ("path", "file")],
)
def test_whole_files(pair: Tuple[bytes, bytes], tmp_path: Path, in_kind: Any, out_kind: Any) -> None:
    basis, new = pair
    sig_out = _out(out_kind, tmp_path, "sig")
    st = vexa.signature(_as(in_kind, basis, tmp_path, "basis"), sig_out, block_len=1024)
    assert (st.op, st.sig_blocks, st.block_len) == ("signature", 293, 1024)

    delta_out = _out(out_kind, tmp_path, "delta")
    sig_in = _as(in_kind, _read(sig_out), tmp_path, "sigp")
    dst = vexa.delta(sig_in, _as(in_kind, new, tmp_path, "new"), delta_out)
    assert dst.op == "delta" and dst.copy_cmds > 0
    assert dst.lit_bytes + dst.copy_bytes == len(new)

    new_out = _out(out_kind, tmp_path, "out")
    pst = vexa.patch(
        _as(in_kind, basis, tmp_path, "basis2"), _as(in_kind, _read(delta_out), tmp_path, "d"), new_out
    )
    assert _read(new_out) == new
    assert (pst.lit_cmds, pst.copy_cmds, pst.copy_bytes) == (dst.lit_cmds, dst.copy_cmds, dst.copy_bytes)


@pytest.mark.parametrize("seed,most", [(1, 1), (2, 700), (3, 70_000)])
def test_streaming_jobs_match_whole_files(pair: Tuple[bytes, bytes], seed: Any, most: Any) -> None:
    basis, new = pair
    if most == 1:  # a byte at a time: keep it short
        basis, new = basis[:6000], edited(basis[:6000], 3, 9)
    sig = io.BytesIO()
    vexa.signature(basis, sig, block_len=512, strong_len=5)
    whole_delta = io.BytesIO()
    vexa.delta(sig.getvalue(), new, whole_delta)

    sig_stream = feed_all(vexa.SignatureJob(block_len=512, strong_len=5), basis, seed, most)
    assert sig_stream == sig.getvalue()

    loader = vexa.LoadSignatureJob()
    for i in range(0, len(sig_stream), most):
        loader.feed(sig_stream[i : i + most])  # a loader makes no output
    loaded = loader.finish()
    assert loader.finish() is loaded
    assert (loaded.block_len, loaded.strong_len, loaded.block_count) == (512, 5, -(-len(basis) // 512))

    delta_stream = feed_all(vexa.DeltaJob(loaded), new, seed + 10, most)
    assert delta_stream == whole_delta.getvalue()

    basis_args: List[vexa.InputArg] = [basis, io.BytesIO(basis)]
    for basis_arg in basis_args:
        with vexa.PatchJob(basis_arg) as job:
            assert feed_all(job, delta_stream, seed + 20, most) == new
            assert job.done


def test_patch_job_basis_path_is_closed_when_done(pair: Tuple[bytes, bytes], tmp_path: Path) -> None:
    basis, new = pair
    (tmp_path / "basis").write_bytes(basis)
    d = io.BytesIO()
    vexa.delta(vexa.load_signature(_sig(basis)), new, d)
    job = vexa.PatchJob(tmp_path / "basis")
    f = job._basis_file
    assert f is not None
    assert job.feed(d.getvalue()) + job.finish() == new
    assert f.closed


def _sig(basis: bytes, **kw: Any) -> Any:
    out = io.BytesIO()
    vexa.signature(basis, out, **kw)
    return out.getvalue()


@pytest.mark.parametrize(
    "basis,new",
    [
        (b"", b""),
        (b"", b"new data only"),
        (b"old data only", b""),
        (b"x" * 5000, b"x" * 5000),  # one block repeated: the lowest match wins
        (random_bytes(4096, 5), random_bytes(4096, 5)[:4095]),  # short tail block
    ],
)
def test_edge_inputs(basis: bytes, new: bytes) -> None:
    loaded = vexa.load_signature(_sig(basis, block_len=1024))
    assert loaded.block_count == -(-len(basis) // 1024)
    d = io.BytesIO()
    vexa.delta(loaded, new, d)
    out = io.BytesIO()
    vexa.patch(basis, d.getvalue(), out)
    assert out.getvalue() == new


def test_one_signature_serves_many_deltas(pair: Tuple[bytes, bytes]) -> None:
    basis, new = pair
    loaded = vexa.load_signature(_sig(basis))
    first = io.BytesIO()
    vexa.delta(loaded, new, first)
    for _ in range(3):
        again = io.BytesIO()
        vexa.delta(loaded, new, again)
        assert again.getvalue() == first.getvalue()


def test_patch_output_bounded_by_max_length() -> None:
    # A delta of a few bytes that copies a whole 1 MB basis: each call hands
    # back at most max_length bytes instead of the whole copy at once.
    basis = random_bytes(1 << 20, 7)
    d = io.BytesIO()
    vexa.delta(vexa.load_signature(_sig(basis)), basis, d)
    assert len(d.getvalue()) < 100

    job = vexa.PatchJob(basis)
    parts = [job.feed(d.getvalue(), max_length=10_000)]
    while not job.needs_input and not job.done:
        parts.append(job.feed(b"", max_length=10_000))
    while not job.done:
        parts.append(job.finish(max_length=10_000))
    assert max(map(len, parts)) <= 10_000
    assert b"".join(parts) == basis
    assert job.finish() == b""


def _copies(length: Any, count: Any) -> Any:
    """A delta of `count` COPY commands (4-byte offset and length) of a basis's first `length` bytes."""
    return struct.pack(">I", 0x76780236) + (b"\x4f" + struct.pack(">II", 0, length)) * count + b"\x00"


@pytest.mark.parametrize("call", ["feed", "finish"])
def test_patch_output_is_bounded_by_default(call: Any) -> None:
    # 25 bytes of delta ask for 2 GiB (of zeros the system maps on demand).
    job = vexa.PatchJob(bytes(1 << 30))
    if call == "feed":
        out = job.feed(_copies(1 << 30, 2))
    else:
        job.feed(_copies(1 << 30, 2), max_length=1)
        out = job.finish()
    assert out == bytes(vexa.DEFAULT_MAX_LENGTH)
    assert not job.needs_input and not job.done


def test_no_output_limit_when_asked() -> None:
    # checksum=False: the job ends at END, so one feed() finishes it.
    job = vexa.PatchJob(bytes(3 << 20), checksum=False)
    assert job.feed(_copies(3 << 20, 2), max_length=-1) == bytes(6 << 20)
    assert job.done


def test_output_left_waiting_while_more_is_fed() -> None:
    # A signature of 16-byte blocks is 3/4 of its input: fed 64 KiB at a time
    # and taken 1000 bytes a call, nearly all of each piece is left waiting
    # as the next arrives.  Pieces alternate bytes, kept as they are, and a
    # bytearray the caller refills, which must be copied.
    basis = random_bytes(2 << 20, 8)
    job = vexa.SignatureJob(block_len=16)
    out, buf = [], bytearray(65536)
    for i in range(0, len(basis), 65536):
        if i // 65536 % 2:
            buf[:] = basis[i : i + 65536]
            piece: Union[bytes, bytearray] = buf
        else:
            piece = basis[i : i + 65536]
        out.append(job.feed(piece, max_length=1000))
        assert len(out[-1]) == 1000 and not job.needs_input
    while not job.needs_input:
        out.append(job.feed(b""))
    while not job.done:
        out.append(job.finish())
    assert max(map(len, out)) <= vexa.DEFAULT_MAX_LENGTH
    assert b"".join(out) == _sig(basis, block_len=16)


def test_max_length_keeps_unconsumed_input_of_a_mutable_buffer(pair: Tuple[bytes, bytes]) -> None:
    basis, new = pair
    data = bytearray(new)
    job = vexa.DeltaJob(vexa.load_signature(_sig(basis)))
    first = job.feed(data, max_length=100)
    assert len(first) == 100 and not job.needs_input
    data[:] = b""  # the job copied what it kept: the caller may reuse the buffer
    rest = job.feed(b"") + job.finish()
    whole = io.BytesIO()
    vexa.delta(_sig(basis), new, whole)
    assert first + rest == whole.getvalue()


def test_bytes_after_delta_end_are_ignored(pair: Tuple[bytes, bytes]) -> None:
    basis, new = pair
    d = io.BytesIO()
    vexa.delta(_sig(basis), new, d)
    job = vexa.PatchJob(basis)
    out = job.feed(d.getvalue() + b"trailing bytes")
    assert job.done
    assert out + job.feed(b"more") + job.finish() == new
