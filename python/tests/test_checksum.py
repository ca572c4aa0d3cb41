"""Checked deltas: the record after END, and the patches that check it."""

from typing import Any, Callable, List, Tuple
from pathlib import Path
import io
import struct

import pytest

import vexa
from conftest import edited, random_bytes

RECORD_LEN = 29
MISMATCH = "the basis is not the one the signature was made from, or it changed since"

BASIS = random_bytes(50_000, 21)
NEW = edited(BASIS, 6, 22)
OTHER = random_bytes(30_000, 23)  # another file, shorter than BASIS


def _sig(basis: bytes) -> Any:
    out = io.BytesIO()
    vexa.signature(basis, out, block_len=512)
    return out.getvalue()


def _delta(basis_sig: Any, new: bytes, checksum: Any=True) -> Any:
    out = io.BytesIO()
    vexa.delta(basis_sig, new, out, checksum=checksum)
    return out.getvalue()


CHECKED = _delta(_sig(BASIS), NEW)
PLAIN = _delta(_sig(BASIS), NEW, checksum=False)


def _one_byte_changed(data: bytes, at: Any) -> Any:
    b = bytearray(data)
    b[at] ^= 0x40
    return bytes(b)


def _patch_whole(basis: bytes, delta: Any) -> Any:
    out = io.BytesIO()
    st = vexa.patch(basis, io.BytesIO(delta), out)
    return out.getvalue(), st


def _patch_stream(basis: bytes, delta: Any, piece: Any=1000) -> Any:
    job = vexa.PatchJob(basis)
    out = [job.feed(delta[i : i + piece]) for i in range(0, len(delta), piece)]
    while not job.done:
        out.append(job.finish())
    return b"".join(out), job.stats


RUNNERS: List[Callable[[bytes, bytes], Tuple[bytes, vexa.Stats]]] = [_patch_whole, _patch_stream]
RUNNER_IDS = ["whole", "stream"]


def test_record_follows_the_plain_delta() -> None:
    assert CHECKED[:-RECORD_LEN] == PLAIN
    assert CHECKED[-RECORD_LEN:-16] == struct.pack(">IBQ", 0x76780336, 1, len(NEW))


# (case, basis the patch reads, delta).  The basis changes are in blocks the
# delta copies; the other file's delta copies from its own blocks, which a
# longer basis has at every offset asked for, so only the hash can tell.
WRONG_BASES = [
    ("another basis of the same length", random_bytes(len(BASIS), 24), CHECKED),
    ("basis changed in one byte", _one_byte_changed(BASIS, 10_000), CHECKED),
    ("basis changed in its last byte", _one_byte_changed(BASIS, len(BASIS) - 1), CHECKED),
    ("signature of another file", BASIS, _delta(_sig(OTHER), edited(OTHER, 3, 25))),
]


@pytest.mark.parametrize("runner", RUNNERS, ids=RUNNER_IDS)
def test_right_basis_is_verified(runner: Any) -> None:
    out, st = runner(BASIS, CHECKED)
    assert out == NEW
    assert st.checksum_verified and st.op == "patch"


@pytest.mark.parametrize("runner", RUNNERS, ids=RUNNER_IDS)
@pytest.mark.parametrize("case,basis,delta", WRONG_BASES, ids=[c[0] for c in WRONG_BASES])
def test_wrong_basis_raises_corrupt(runner: Any, case: Any, basis: bytes, delta: Any) -> None:
    # The same delta without its record goes through unnoticed: the record
    # is what tells.
    _, st = runner(basis, delta[:-RECORD_LEN])
    assert not st.checksum_verified
    with pytest.raises(vexa.CorruptError) as info:
        runner(basis, delta)
    e = info.value
    assert e.code == vexa.Result.CORRUPT
    assert MISMATCH in (e.log_line or "")


def test_wrong_basis_leaves_what_was_written(tmp_path: Path) -> None:
    # A whole-file patch writes as it goes (1 MB is several output
    # buffers); the mismatch is known only at the end.
    basis = random_bytes(1 << 20, 26)
    new = edited(basis, 20, 27)
    d = _delta(_sig(basis), new)
    with pytest.raises(vexa.CorruptError):
        vexa.patch(_one_byte_changed(basis, 1000), d, tmp_path / "out")
    written = (tmp_path / "out").read_bytes()
    assert 0 < len(written) <= len(new) and written != new[: len(written)]


@pytest.mark.parametrize("runner", RUNNERS, ids=RUNNER_IDS)
def test_delta_without_record_patches_unverified(runner: Any) -> None:
    out, st = runner(BASIS, PLAIN)
    assert out == NEW and not st.checksum_verified
    # The counts are those of the delta alone: the record is no command.
    _, checked = runner(BASIS, CHECKED)
    assert (st.lit_cmds, st.lit_bytes, st.copy_cmds, st.copy_bytes) == (
        checked.lit_cmds, checked.lit_bytes, checked.copy_cmds, checked.copy_bytes
    )


def _record(delta: Any=CHECKED) -> Any:
    return delta[-RECORD_LEN:]


def _with_record(record: Any) -> Any:
    return PLAIN + record


def _flip(record: Any, at: Any) -> Any:
    return _one_byte_changed(record, at)


def _length_plus(record: Any, n: Any) -> Any:
    length = struct.unpack(">Q", record[5:13])[0] + n
    return record[:5] + struct.pack(">Q", length % (1 << 64)) + record[13:]


# (case, delta, exception class or None, text in its log_line; verified).
# A first byte that cannot begin a record means there is none: ignored.
DAMAGED = (
    [
        (f"record cut to {n} bytes", _with_record(_record()[:n]), vexa.InputEndedError,
         "ends inside its checksum record", False)
        for n in (1, 2, 3, 4, 5, 12, 13, 20, 28)
    ]
    + [
        ("magic first byte", _with_record(_flip(_record(), 0)), None, None, False),
        ("magic last byte", _with_record(_flip(_record(), 3)), None, None, False),
        ("algorithm 2", _with_record(_record()[:4] + b"\x02" + _record()[5:]), vexa.CorruptError,
         "unknown algorithm 2", False),
        ("algorithm 0", _with_record(_record()[:4] + b"\x00" + _record()[5:]), vexa.CorruptError,
         "unknown algorithm 0", False),
        ("length one more", _with_record(_length_plus(_record(), 1)), vexa.CorruptError, MISMATCH, False),
        ("length one less", _with_record(_length_plus(_record(), -1)), vexa.CorruptError, MISMATCH, False),
        ("length top bit", _with_record(_length_plus(_record(), 1 << 63)), vexa.CorruptError, MISMATCH,
         False),
        ("hash first byte", _with_record(_flip(_record(), 13)), vexa.CorruptError, MISMATCH, False),
        ("hash byte 21 (low half)", _with_record(_flip(_record(), 21)), vexa.CorruptError, MISMATCH,
         False),
        ("hash last byte", _with_record(_flip(_record(), 28)), vexa.CorruptError, MISMATCH, False),
        ("halves of the hash swapped",
         _with_record(_record()[:13] + _record()[21:] + _record()[13:21]), vexa.CorruptError, MISMATCH,
         False),
        ("another file's record", _with_record(_record(_delta(_sig(BASIS), BASIS))), vexa.CorruptError,
         MISMATCH, False),
        ("bytes after the record", CHECKED + b"trailing", None, None, True),
        ("a second record after it", CHECKED + _flip(_record(), 20), None, None, True),
    ]
)


@pytest.mark.parametrize("runner", RUNNERS, ids=RUNNER_IDS)
@pytest.mark.parametrize("case,delta,cls,text,verified", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_record(runner: Any, case: Any, delta: Any, cls: Any, text: Any, verified: Any) -> None:
    if cls is None:
        out, st = runner(BASIS, delta)
        assert out == NEW and st.checksum_verified == verified
        return
    with pytest.raises(cls) as info:
        runner(BASIS, delta)
    assert text in (info.value.log_line or "")


def test_record_cut_at_every_byte() -> None:
    for n in range(1, RECORD_LEN):
        for runner in RUNNERS:
            with pytest.raises(vexa.InputEndedError):
                runner(BASIS, PLAIN + _record()[:n])


def _delta_of(new: bytes, checksum: Any) -> Any:
    return _delta(_sig(BASIS), new, checksum)


SECOND = BASIS[::-1][:20_000]

# (first checked, second checked).  A patch stops after the first delta
# (and its record); the second one's magic begins as a record's does, for
# its first two bytes.
PAIRS = [(True, True), (True, False), (False, True), (False, False)]


@pytest.mark.parametrize("runner", RUNNERS, ids=RUNNER_IDS)
@pytest.mark.parametrize("first,second", PAIRS, ids=[f"{a:d}{b:d}" for a, b in PAIRS])
def test_two_deltas_concatenated(runner: Any, first: Any, second: Any) -> None:
    both = _delta_of(NEW, first) + _delta_of(SECOND, second)
    out, st = runner(BASIS, both)
    assert out == NEW and st.checksum_verified == first


def test_patch_job_ends_before_a_second_delta() -> None:
    # Fed a byte at a time after a delta without a record, the job sees the
    # second delta's magic agree with a record's for two bytes; it ends at
    # the third without finish().
    job = vexa.PatchJob(BASIS)
    out = [job.feed(PLAIN[i : i + 1]) for i in range(len(PLAIN))]
    second = _delta_of(SECOND, True)
    for k in range(3):
        assert not job.eof
        out.append(job.feed(second[k : k + 1]))
    assert job.eof and job.done
    assert b"".join(out) == NEW and not job.stats.checksum_verified


PIECES = [1, 7, 29, 4096]


@pytest.mark.parametrize("piece", PIECES)
@pytest.mark.parametrize("offset", [0, 3, 17], ids=lambda o: f"offset{o}")
def test_patch_job_in_pieces_across_the_record(piece: Any, offset: Any) -> None:
    # The first piece is `offset` bytes long, so the record falls at other
    # places in the pieces.  The job ends with the record's last byte, not
    # before it, and needs no finish().
    job = vexa.PatchJob(BASIS)
    out, pos = [job.feed(CHECKED[:offset])], offset
    while pos < len(CHECKED):
        assert not job.eof and not job.done
        out.append(job.feed(CHECKED[pos : pos + piece]))
        pos += piece
    assert job.eof and job.done
    assert job.stats.checksum_verified
    assert b"".join(out) == NEW
    assert job.feed(b"ignored") == b"" and job.finish() == b""


@pytest.mark.parametrize("piece", PIECES)
def test_patch_job_mismatch_raises_on_the_last_record_byte(piece: Any) -> None:
    job = vexa.PatchJob(_one_byte_changed(BASIS, 10_000))
    last_start = (len(CHECKED) - 1) // piece * piece
    for pos in range(0, last_start, piece):
        job.feed(CHECKED[pos : pos + piece])
    assert not job.eof
    with pytest.raises(vexa.CorruptError, match="the basis is not the one"):
        job.feed(CHECKED[last_start:])
    assert not job.done and not job.eof


@pytest.mark.parametrize("piece", PIECES)
def test_patch_job_record_cut_raises_at_finish(piece: Any) -> None:
    delta = PLAIN + _record()[:piece % RECORD_LEN or 11]
    job = vexa.PatchJob(BASIS)
    for pos in range(0, len(delta), piece):
        job.feed(delta[pos : pos + piece])
    assert not job.eof
    with pytest.raises(vexa.InputEndedError):
        job.finish()


@pytest.mark.parametrize("piece", PIECES)
def test_patch_job_without_record_waits_for_finish(piece: Any) -> None:
    # At END the job cannot know whether a record follows: it ends at
    # finish(), having returned the whole new file before.
    job = vexa.PatchJob(BASIS)
    out = [job.feed(PLAIN[pos : pos + piece]) for pos in range(0, len(PLAIN), piece)]
    assert b"".join(out) == NEW
    assert not job.eof and not job.done and job.needs_input
    assert job.finish() == b""
    assert job.eof and job.done and not job.stats.checksum_verified


@pytest.mark.parametrize("delta", [CHECKED, PLAIN, CHECKED[:-1]], ids=["checked", "plain", "cut record"])
def test_patch_job_unchecked_ends_at_end(delta: Any) -> None:
    # checksum=False: the job ends at END, reads nothing after it and
    # checks nothing, even a record cut short.
    job = vexa.PatchJob(BASIS, checksum=False)
    out = job.feed(delta)
    assert job.done and job.eof and not job.stats.checksum_verified
    assert out + job.finish() == NEW


def test_patch_job_unchecked_ignores_a_wrong_basis() -> None:
    job = vexa.PatchJob(_one_byte_changed(BASIS, 10_000), checksum=False)
    out = job.feed(CHECKED) + job.finish()
    assert len(out) == len(NEW) and out != NEW


def test_eof_when_finish_is_called_with_output_waiting() -> None:
    job = vexa.PatchJob(BASIS)
    first = job.feed(CHECKED, max_length=100)
    assert len(first) == 100 and not job.eof and not job.needs_input
    rest = [job.finish(max_length=100)]
    assert job.eof
    while not job.done:
        rest.append(job.finish(max_length=100))
    assert first + b"".join(rest) == NEW and job.stats.checksum_verified


def test_checksum_verified_only_for_a_finished_patch() -> None:
    sig = _sig(BASIS)
    assert not vexa.signature(BASIS, io.BytesIO()).checksum_verified
    assert not vexa.load_signature(sig).stats.checksum_verified
    assert not vexa.delta(sig, NEW, io.BytesIO()).checksum_verified
    job = vexa.DeltaJob(vexa.load_signature(sig))
    job.feed(NEW)
    job.finish()
    assert not job.stats.checksum_verified
    patcher = vexa.PatchJob(BASIS)
    patcher.feed(CHECKED[:-1])
    assert not patcher.stats.checksum_verified
    patcher.feed(CHECKED[-1:])
    assert patcher.stats.checksum_verified
    assert "checksum" not in str(patcher.stats)  # the line of mivra -s


@pytest.mark.parametrize("new", [b"", b"x", NEW[:511], NEW[:512], NEW], ids=["empty", "1", "511", "512", "edited"])
def test_checked_round_trip_of_edge_sizes(new: bytes) -> None:
    d = io.BytesIO()
    job = vexa.DeltaJob(_sig(BASIS))
    streamed = job.feed(new) + job.finish()
    vexa.delta(_sig(BASIS), new, d)
    assert streamed == d.getvalue()
    assert streamed[-RECORD_LEN:-16] == struct.pack(">IBQ", 0x76780336, 1, len(new))
    out, st = _patch_whole(BASIS, streamed)
    assert out == new and st.checksum_verified


@pytest.mark.parametrize("value", ["yes", 1, None], ids=["str", "int", "None"])
@pytest.mark.parametrize(
    "call",
    [
        lambda v: vexa.delta(SIG_OF_BASIS, NEW, io.BytesIO(), checksum=v),
        lambda v: vexa.DeltaJob(SIG_OF_BASIS, checksum=v),
        lambda v: vexa.PatchJob(BASIS, checksum=v),
    ],
    ids=["delta", "DeltaJob", "PatchJob"],
)
def test_checksum_must_be_a_bool(call: Any, value: Any) -> None:
    with pytest.raises(TypeError, match="checksum must be True or False"):
        call(value)


SIG_OF_BASIS: bytes = _sig(BASIS)
