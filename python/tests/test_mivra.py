"""The package writes what the mivra tool writes, byte for byte.

mivra delta writes no checksum record, so the deltas compared are made
with checksum=False; a checked delta is mivra's followed by its record.
"""

from typing import Any, Tuple
from pathlib import Path
import ctypes
import ctypes.util
import io
import struct

import pytest

import vexa
from conftest import feed_all, mivra


@pytest.fixture()
def files(pair: Tuple[bytes, bytes], tmp_path: Path) -> Any:
    basis, new = pair
    (tmp_path / "basis").write_bytes(basis)
    (tmp_path / "new").write_bytes(new)
    return tmp_path


def _stats_line(proc: Any) -> Any:
    """The statistics line of `mivra -s` (the last one), without the library prefix."""
    lines = [l for l in proc.stderr.decode().splitlines() if " statistics: " in l]
    return lines[-1].removeprefix("libvexa: ")


@pytest.mark.parametrize("block_len,strong_len", [(2048, 8), (1, 16), (700, 1), (4096, 3)])
def test_signature_matches(files: Any, block_len: Any, strong_len: Any) -> None:
    run = mivra("-s", "-b", str(block_len), "-S", str(strong_len), "signature", str(files / "basis"), str(files / "m.sig"))
    assert run.returncode == 0, run.stderr
    st = vexa.signature(files / "basis", files / "v.sig", block_len=block_len, strong_len=strong_len)
    assert (files / "v.sig").read_bytes() == (files / "m.sig").read_bytes()
    assert str(st) == _stats_line(run)
    job = vexa.SignatureJob(block_len, strong_len)
    assert feed_all(job, (files / "basis").read_bytes(), 4) == (files / "m.sig").read_bytes()


@pytest.mark.parametrize("block_len", [2048, 64])
def test_delta_and_patch_match(files: Any, block_len: Any) -> None:
    assert mivra("-b", str(block_len), "signature", str(files / "basis"), str(files / "sig")).returncode == 0
    run = mivra("-s", "delta", str(files / "sig"), str(files / "new"), str(files / "m.delta"))
    assert run.returncode == 0, run.stderr
    st = vexa.delta(str(files / "sig"), str(files / "new"), str(files / "v.delta"), checksum=False)
    m_delta = (files / "m.delta").read_bytes()
    assert (files / "v.delta").read_bytes() == m_delta
    assert str(st) == _stats_line(run)
    streamed = feed_all(vexa.DeltaJob(files / "sig", checksum=False), (files / "new").read_bytes(), 5, 30_000)
    assert streamed == m_delta

    run = mivra("-s", "patch", str(files / "basis"), str(files / "m.delta"), str(files / "m.out"))
    assert run.returncode == 0, run.stderr
    out = io.BytesIO()
    st = vexa.patch(str(files / "basis"), io.BytesIO(m_delta), out)
    assert out.getvalue() == (files / "m.out").read_bytes() == (files / "new").read_bytes()
    assert str(st) == _stats_line(run)
    assert not st.checksum_verified


def test_loader_stats_match(files: Any) -> None:
    assert mivra("signature", str(files / "basis"), str(files / "sig")).returncode == 0
    run = mivra("-s", "delta", str(files / "sig"), str(files / "new"), str(files / "d"))
    loadsig_line = [l for l in run.stderr.decode().splitlines() if "loadsig statistics" in l][0]
    assert "libvexa: " + str(vexa.load_signature(files / "sig").stats) == loadsig_line


class _XXH128(ctypes.Structure):
    _fields_ = [("low64", ctypes.c_uint64), ("high64", ctypes.c_uint64)]


def _xxh3_128(data: bytes) -> bytes:
    """XXH3-128 of `data` from the system's libxxhash, high 64 bits first."""
    name = ctypes.util.find_library("xxhash")
    if not name:
        pytest.skip("no libxxhash shared library to check the hash with")
    lib = ctypes.CDLL(name)
    lib.XXH3_128bits.restype = _XXH128
    lib.XXH3_128bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    h = lib.XXH3_128bits(data, len(data))
    return struct.pack(">QQ", h.high64, h.low64)


@pytest.mark.parametrize("new_kind", ["edited", "empty", "unrelated"])
def test_checked_delta_is_mivra_delta_and_a_record(files: Any, new_kind: Any) -> None:
    # What a reader of the delta format alone sees is mivra's delta; the
    # record after it is pinned byte for byte, its hash against libxxhash.
    if new_kind != "edited":
        (files / "new").write_bytes(b"" if new_kind == "empty" else bytes(range(256)) * 300)
    new = (files / "new").read_bytes()
    assert mivra("-b", "1024", "signature", str(files / "basis"), str(files / "sig")).returncode == 0
    assert mivra("delta", str(files / "sig"), str(files / "new"), str(files / "m.delta")).returncode == 0
    m_delta = (files / "m.delta").read_bytes()
    record = struct.pack(">IBQ", 0x76780336, 1, len(new)) + _xxh3_128(new)
    vexa.delta(files / "sig", files / "new", files / "v.delta")
    assert (files / "v.delta").read_bytes() == m_delta + record
    streamed = feed_all(vexa.DeltaJob(files / "sig"), new, 6, 30_000)
    assert streamed == m_delta + record


@pytest.mark.parametrize(
    "basis_kind,status", [("right", 0), ("one byte changed", 106)]
)
def test_mivra_patch_checks_the_package_record(files: Any, basis_kind: Any, status: Any) -> None:
    basis = bytearray((files / "basis").read_bytes())
    if basis_kind != "right":
        basis[len(basis) // 2] ^= 1
    (files / "b").write_bytes(bytes(basis))
    vexa.signature(files / "basis", files / "sig")
    vexa.delta(files / "sig", files / "new", files / "d")
    run = mivra("patch", str(files / "b"), str(files / "d"), str(files / "out"))
    assert run.returncode == status, run.stderr
    if status == 0:
        assert (files / "out").read_bytes() == (files / "new").read_bytes()
    else:
        assert b"the basis is not the one the signature was made from" in run.stderr
