"""The package writes what the mivra tool writes, byte for byte."""

import io

import pytest

import vexa
from conftest import feed_all, mivra


@pytest.fixture()
def files(pair, tmp_path):
    basis, new = pair
    (tmp_path / "basis").write_bytes(basis)
    (tmp_path / "new").write_bytes(new)
    return tmp_path


def _stats_line(proc):
    """The statistics line of `mivra -s` (the last one), without the library prefix."""
    lines = [l for l in proc.stderr.decode().splitlines() if " statistics: " in l]
    return lines[-1].removeprefix("libvexa: ")


@pytest.mark.parametrize("block_len,strong_len", [(2048, 8), (1, 16), (700, 1), (4096, 3)])
def test_signature_matches(files, block_len, strong_len):
    run = mivra("-s", "-b", str(block_len), "-S", str(strong_len), "signature", str(files / "basis"), str(files / "m.sig"))
    assert run.returncode == 0, run.stderr
    st = vexa.signature(files / "basis", files / "v.sig", block_len=block_len, strong_len=strong_len)
    assert (files / "v.sig").read_bytes() == (files / "m.sig").read_bytes()
    assert str(st) == _stats_line(run)
    job = vexa.SignatureJob(block_len, strong_len)
    assert feed_all(job, (files / "basis").read_bytes(), 4) == (files / "m.sig").read_bytes()


@pytest.mark.parametrize("block_len", [2048, 64])
def test_delta_and_patch_match(files, block_len):
    assert mivra("-b", str(block_len), "signature", str(files / "basis"), str(files / "sig")).returncode == 0
    run = mivra("-s", "delta", str(files / "sig"), str(files / "new"), str(files / "m.delta"))
    assert run.returncode == 0, run.stderr
    st = vexa.delta(str(files / "sig"), str(files / "new"), str(files / "v.delta"))
    m_delta = (files / "m.delta").read_bytes()
    assert (files / "v.delta").read_bytes() == m_delta
    assert str(st) == _stats_line(run)
    streamed = feed_all(vexa.DeltaJob(files / "sig"), (files / "new").read_bytes(), 5, 30_000)
    assert streamed == m_delta

    run = mivra("-s", "patch", str(files / "basis"), str(files / "m.delta"), str(files / "m.out"))
    assert run.returncode == 0, run.stderr
    out = io.BytesIO()
    st = vexa.patch(str(files / "basis"), io.BytesIO(m_delta), out)
    assert out.getvalue() == (files / "m.out").read_bytes() == (files / "new").read_bytes()
    assert str(st) == _stats_line(run)


def test_loader_stats_match(files):
    assert mivra("signature", str(files / "basis"), str(files / "sig")).returncode == 0
    run = mivra("-s", "delta", str(files / "sig"), str(files / "new"), str(files / "d"))
    loadsig_line = [l for l in run.stderr.decode().splitlines() if "loadsig statistics" in l][0]
    assert "libvexa: " + str(vexa.load_signature(files / "sig").stats) == loadsig_line
