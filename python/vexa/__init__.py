"""vexa: delta compression with libvexa.

A new file is brought up to date against an older one, the *basis*, that
may sit on another machine: the basis side writes a small *signature*, the
new side turns the signature and the new file into a *delta*, and the basis
side patches the basis with the delta to rebuild the new file.

Whole files, as paths or binary file objects::

    vexa.signature("old.img", "old.sig")
    vexa.delta("old.sig", "new.img", "new.delta")
    vexa.patch("old.img", "new.delta", "out.img")

Checksums: a delta made here ends, after its END command, with a checksum
record of the new file (its length and XXH3-128 hash), and every patch made
here checks the record when the delta has one: a new file that does not
match it raises :class:`CorruptError`, since the basis is not the one the
signature was made from, or it changed since.  ``checksum=False`` makes a
delta without the record, byte for byte what ``mivra delta`` writes; a
patch that reads the delta format alone ignores the record either way.
A delta without a record patches as it always did, unchecked;
:attr:`Stats.checksum_verified` tells which it was.

Streams that are not files (sockets, HTTP bodies, archive members) go
through jobs, fed in pieces of any size, in the manner of zlib's
compressobj: :class:`SignatureJob`, :class:`LoadSignatureJob`,
:class:`DeltaJob` and :class:`PatchJob`.

Everything runs in fixed memory, whatever the size of the data, except a
loaded signature, which is held whole (12 bytes per block at the default
lengths).

Arguments: an *input* is a path (``str`` or ``os.PathLike``), a binary file
object open for reading, or a bytes-like object holding the data itself
(``bytes`` are data, never a path).  An *output* is a path or a binary file
object open for writing.  A path output is created (or truncated) once the
inputs are open.  An output that is one of the inputs is refused with
``ValueError`` before anything is written: a path or file object on the
same regular file or block device (the same device and inode), or the very
object given as an input.  A pipe, socket or terminal holds nothing that
writing could destroy, so one may be both read and written.  A failed run
leaves what was written so far.

Memory: the whole-file functions write as they go, a buffer at a time.  A
job's :meth:`~SignatureJob.feed` and :meth:`~SignatureJob.finish` return at
most ``max_length`` bytes, :data:`DEFAULT_MAX_LENGTH` unless asked (a few
bytes of delta can ask for gigabytes of output); pass ``-1`` for no limit.

Interrupts: a signal (Ctrl-C) is seen within a few MiB of input and output,
or a few hundredths of a second of work, whatever the call and the kind of
its inputs and outputs; its exception (``KeyboardInterrupt``) is raised
from the call and the job it interrupted has failed.

Errors: a result of the library other than done raises :class:`Error`, or
the subclass for that result (``CorruptError`` and so on).  Bad arguments
raise ``TypeError`` or ``ValueError`` before any work is done; failures of
the caller's own file objects propagate as they are; paths that cannot be
opened raise ``OSError`` as ``open()`` does.

Logging: the library's lines go to the ``logging`` logger ``"vexa"`` at the
matching level (errors at ``ERROR``).  The package adds a ``NullHandler``
only, so nothing is printed unless the application configures logging.
The library's step-by-step trace is made only while that logger is enabled
for ``DEBUG``; it costs a Python call per line, so it is slow.

Threads: the GIL is released while a job works, so jobs in different
threads run at once.  Safe to share between threads: a :class:`Signature`
(any number of delta jobs and :func:`delta` calls may search one at the
same time) and the module functions.  Not safe to share: one job; a second
call into a job that is running raises ``RuntimeError`` instead of racing.
A basis or file object given to a job is used from the thread that calls
the job, with the GIL held.  The library's log level follows the
``"vexa"`` logger's level at the start of each call; it is one setting for
the whole process.
"""

from __future__ import annotations

import contextlib
import io
import logging
import os
import stat as _stat
from dataclasses import dataclass
from typing import IO, Any, Optional, Set, Tuple, Union

from . import _vexa
from ._errors import (
    BadMagicError,
    CorruptError,
    Error,
    InputEndedError,
    InputOutputError,
    InternalError,
    OutOfMemoryError,
    ParamError,
    Result,
    UnimplementedError,
    UsageError,
    error_for,
)

__all__ = [
    "signature",
    "delta",
    "patch",
    "load_signature",
    "Signature",
    "Stats",
    "SignatureJob",
    "LoadSignatureJob",
    "DeltaJob",
    "PatchJob",
    "Result",
    "Error",
    "InputOutputError",
    "UsageError",
    "OutOfMemoryError",
    "InputEndedError",
    "BadMagicError",
    "UnimplementedError",
    "CorruptError",
    "InternalError",
    "ParamError",
    "DEFAULT_BLOCK_LEN",
    "DEFAULT_STRONG_LEN",
    "MAX_BLOCK_LEN",
    "MAX_STRONG_LEN",
    "DEFAULT_MAX_LENGTH",
    "LIBRARY_VERSION",
]

__version__ = _vexa.LIBRARY_VERSION.split()[-1]  # "libvexa X.Y.Z"
#: The library's version text, "libvexa X.Y.Z".
LIBRARY_VERSION: str = _vexa.LIBRARY_VERSION

#: Block length of a signature unless another is asked for.
DEFAULT_BLOCK_LEN = 2048
#: Strong sum bytes per block unless another length is asked for.
DEFAULT_STRONG_LEN = 8
#: The largest block length the signature format holds.
MAX_BLOCK_LEN = 2**31 - 1
#: The largest strong sum length: a whole MD4 digest.
MAX_STRONG_LEN = 16
#: Most output bytes a job's ``feed()`` or ``finish()`` returns unless asked for
#: another bound (``-1``: none).
DEFAULT_MAX_LENGTH = 1 << 20

# The exceptions and the result enum are shown as vexa's own.
for _cls in (
    Result,
    Error,
    InputOutputError,
    UsageError,
    OutOfMemoryError,
    InputEndedError,
    BadMagicError,
    UnimplementedError,
    CorruptError,
    InternalError,
    ParamError,
):
    _cls.__module__ = __name__
del _cls

_logger = logging.getLogger("vexa")
_logger.addHandler(logging.NullHandler())
_vexa._init(_logger, error_for)

Path = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
Data = Union[bytes, bytearray, memoryview]
InputArg = Union[Path, IO[bytes], Data]
OutputArg = Union[Path, IO[bytes]]


# ---- Statistics -------------------------------------------------------------


@dataclass(frozen=True)
class Stats:
    """The counts of one job; ``str()`` gives the one-line text of ``mivra -s``.

    ``op`` is the job: "signature", "loadsig", "delta" or "patch".  A
    signature or loader job counts blocks (``sig_blocks``, ``block_len``); a
    delta or patch job counts LITERAL and COPY commands, the bytes they
    carry or copy and the bytes of their own encoding, and a delta job the
    false matches of its search.  ``sig_cmds``, ``sig_bytes``, ``in_bytes``
    and ``out_bytes`` are kept for the record's shape; the library counts
    nothing into them.

    ``checksum_verified`` is true for a patch that is done and whose delta
    carried a checksum record, which the new file matched; false for a
    delta without one, a patch not done yet, and every other job.  It is
    not part of ``str()``.
    """

    op: Optional[str]
    lit_cmds: int = 0
    lit_bytes: int = 0
    lit_cmdbytes: int = 0
    copy_cmds: int = 0
    copy_bytes: int = 0
    copy_cmdbytes: int = 0
    sig_cmds: int = 0
    sig_bytes: int = 0
    false_matches: int = 0
    sig_blocks: int = 0
    block_len: int = 0
    in_bytes: int = 0
    out_bytes: int = 0
    checksum_verified: bool = False

    def __str__(self) -> str:
        return _vexa.format_stats(
            (
                self.op,
                self.lit_cmds,
                self.lit_bytes,
                self.lit_cmdbytes,
                self.copy_cmds,
                self.copy_bytes,
                self.copy_cmdbytes,
                self.sig_cmds,
                self.sig_bytes,
                self.false_matches,
                self.sig_blocks,
                self.block_len,
                self.in_bytes,
                self.out_bytes,
            )
        )


def _stats(fields: Tuple[Any, ...], checksum_verified: bool = False) -> Stats:
    return Stats(*fields, checksum_verified=checksum_verified)


# ---- Signatures --------------------------------------------------------------


class Signature:
    """A loaded signature, indexed for the search of delta jobs.

    Made by :func:`load_signature` or :meth:`LoadSignatureJob.finish`.  It
    never changes, so any number of delta jobs, in any threads, may use one
    at the same time; it is freed when the last of them and you let go.
    """

    __slots__ = ("_sig",)
    _sig: _vexa.Signature

    def __init__(self) -> None:
        raise TypeError("signatures are made by vexa.load_signature() or LoadSignatureJob")

    @classmethod
    def _wrap(cls, sig: _vexa.Signature) -> "Signature":
        self = object.__new__(cls)
        self._sig = sig
        return self

    @property
    def block_len(self) -> int:
        """The block length of the basis's blocks."""
        return self._sig.block_len

    @property
    def strong_len(self) -> int:
        """The strong sum bytes stored per block."""
        return self._sig.strong_len

    @property
    def block_count(self) -> int:
        """The number of blocks in the signature."""
        return self._sig.block_count

    @property
    def stats(self) -> Stats:
        """The statistics of loading it (op "loadsig")."""
        return _stats(self._sig.stats)

    def __repr__(self) -> str:
        return (
            f"<vexa.Signature block_len={self.block_len} strong_len={self.strong_len} "
            f"block_count={self.block_count}>"
        )


# ---- Argument checks and opening ----------------------------------------------


def _check_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return int(value)


def _check_sig_params(block_len: Any, strong_len: Any) -> None:
    _check_int(block_len, "block_len")
    _check_int(strong_len, "strong_len")
    if not 1 <= block_len <= MAX_BLOCK_LEN:
        raise ValueError(f"block_len must be from 1 to {MAX_BLOCK_LEN}, not {block_len}")
    if not 1 <= strong_len <= MAX_STRONG_LEN:
        raise ValueError(f"strong_len must be from 1 to {MAX_STRONG_LEN}, not {strong_len}")


def _check_bool(value: Any, name: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return value


def _check_max_length(max_length: Any) -> int:
    limit = _check_int(max_length, "max_length")
    if limit == 0:
        raise ValueError("max_length must be positive, or -1 for no limit")
    return limit if limit < 2**62 else -1  # beyond any output: no limit


def _is_path(obj: Any) -> bool:
    return isinstance(obj, (str, os.PathLike))


def _check_binary_file(obj: Any, what: str) -> None:
    mode = getattr(obj, "mode", None)
    if isinstance(obj, io.TextIOBase) or (isinstance(mode, str) and "b" not in mode):
        raise TypeError(f"{what} must be a binary file, not a text file (open it with 'b')")
    if getattr(obj, "closed", False) is True:
        raise ValueError(f"{what} is a closed file")


def _as_data(obj: Any, what: str) -> Optional[memoryview]:
    try:
        view = memoryview(obj)
    except TypeError:
        return None
    if not view.contiguous:
        raise TypeError(f"{what} must be a contiguous bytes-like object")
    return view


# What an output must not be: ("file", device, inode) of stored data, or
# ("object", id) of an object that holds its data itself.  The objects
# compared are all arguments of the one call, so their ids are distinct.
_Identity = Tuple[Any, ...]


def _stores_data(st: os.stat_result) -> bool:
    """Whether writing to the file destroys what reading it would return."""
    return _stat.S_ISREG(st.st_mode) or _stat.S_ISBLK(st.st_mode)


def _identity(obj: Any) -> Optional[_Identity]:
    """The identity of a file object, for refusing an output that is an input.

    A descriptor names the file behind it; a pipe, socket or terminal holds
    nothing to destroy and has none.  An object without a real descriptor
    (``io.BytesIO``, a wrapper of the caller's) is its own data.
    """
    try:
        st = os.fstat(obj.fileno())
    except (AttributeError, OSError, ValueError, TypeError, OverflowError, io.UnsupportedOperation):
        return ("object", id(obj))
    return ("file", st.st_dev, st.st_ino) if _stores_data(st) else None


class _Opened:
    """What a run reads or writes, as the compiled core takes it."""

    def __init__(self, handle: Any, identity: Optional[_Identity] = None) -> None:
        self.handle = handle
        self.identity = identity


def _open_input(stack: contextlib.ExitStack, obj: Any, what: str) -> _Opened:
    if _is_path(obj):
        f = stack.enter_context(open(obj, "rb", buffering=0))
        return _Opened(f.fileno(), _identity(f))
    view = _as_data(obj, what)
    if view is not None:
        return _Opened(view, ("object", id(obj)))  # an mmap may also be written
    if callable(getattr(obj, "readinto", None)) or callable(getattr(obj, "read", None)):
        _check_binary_file(obj, what)
        return _Opened(obj, _identity(obj))
    raise TypeError(
        f"{what} must be a path, a binary file object or a bytes-like object, "
        f"not {type(obj).__name__}"
    )


def _open_output(stack: contextlib.ExitStack, obj: Any, what: str, inputs: Set[_Identity]) -> Any:
    if _is_path(obj):
        try:
            st = os.stat(obj)
        except OSError:
            st = None
        # Opening for writing truncates: an input must not be read back empty.
        if st is not None and _stores_data(st) and ("file", st.st_dev, st.st_ino) in inputs:
            raise ValueError(f"{what} {os.fsdecode(obj)!r} is also an input file")
        f = stack.enter_context(open(obj, "wb", buffering=0))
        return f.fileno()
    if callable(getattr(obj, "write", None)):
        _check_binary_file(obj, what)
        # Written while the inputs are read: an input would be overwritten
        # under the reads (a patch basis first of all).
        if _identity(obj) in inputs or ("object", id(obj)) in inputs:
            raise ValueError(f"{what} is also an input file")
        return obj
    raise TypeError(
        f"{what} must be a path or a binary file object open for writing, "
        f"not {type(obj).__name__}"
    )


def _open_basis(stack: contextlib.ExitStack, obj: Any) -> Tuple[str, Any, Any, Optional[_Identity]]:
    """(kind, handle, owner, identity) of a patch basis; the basis must be seekable."""
    if _is_path(obj):
        f = stack.enter_context(open(obj, "rb", buffering=0))
        if not f.seekable():
            raise ValueError(f"basis {os.fsdecode(obj)!r} is not seekable (a pipe?)")
        return ("fd", f.fileno(), f, _identity(f))
    view = _as_data(obj, "basis")
    if view is not None:
        return ("buffer", view, None, ("object", id(obj)))
    if callable(getattr(obj, "seek", None)) and (
        callable(getattr(obj, "readinto", None)) or callable(getattr(obj, "read", None))
    ):
        _check_binary_file(obj, "basis")
        seekable = getattr(obj, "seekable", None)
        if callable(seekable) and not seekable():
            raise ValueError("basis file object is not seekable")
        return ("file", obj, None, _identity(obj))
    raise TypeError(
        "basis must be a path, a seekable binary file object or a bytes-like object, "
        f"not {type(obj).__name__}"
    )


def _ids(*opened: Optional[_Identity]) -> Set[_Identity]:
    return {i for i in opened if i is not None}


def _load(handle: Any) -> Signature:
    job = _vexa.Job.loadsig()
    job.run(handle, None)
    return Signature._wrap(job.take_signature())


# ---- Whole files ----------------------------------------------------------------


def signature(
    basis: InputArg,
    sig_out: OutputArg,
    block_len: int = DEFAULT_BLOCK_LEN,
    strong_len: int = DEFAULT_STRONG_LEN,
) -> Stats:
    """Writes the signature of ``basis`` to ``sig_out``.

    ``block_len`` (1 to 2**31-1) is the length of the blocks summed;
    ``strong_len`` (1 to 16) the MD4 bytes kept per block.  Returns the
    job's statistics.
    """
    _check_sig_params(block_len, strong_len)
    with contextlib.ExitStack() as stack:
        src = _open_input(stack, basis, "basis")
        dst = _open_output(stack, sig_out, "sig_out", _ids(src.identity))
        job = _vexa.Job.signature(block_len, strong_len)
        job.run(src.handle, dst)
    return _stats(job.stats)


def load_signature(sig: InputArg) -> Signature:
    """Reads a signature and indexes it for :func:`delta` and :class:`DeltaJob`."""
    with contextlib.ExitStack() as stack:
        src = _open_input(stack, sig, "sig")
        loaded = _load(src.handle)
    return loaded


def delta(
    sig: Union[Signature, InputArg],
    new: InputArg,
    delta_out: OutputArg,
    checksum: bool = True,
) -> Stats:
    """Writes the delta of ``new`` against the signature ``sig`` to ``delta_out``.

    ``sig`` is a loaded :class:`Signature` (load it once for many deltas)
    or an input holding one.  With ``checksum`` (the default) the delta ends
    with a checksum record of ``new`` after its END command, which
    :func:`patch` and :class:`PatchJob` check; ``checksum=False`` writes
    exactly what ``mivra delta`` writes.  Returns the delta job's
    statistics.
    """
    _check_bool(checksum, "checksum")
    with contextlib.ExitStack() as stack:
        sig_src = None if isinstance(sig, Signature) else _open_input(stack, sig, "sig")
        new_src = _open_input(stack, new, "new")
        dst = _open_output(
            stack,
            delta_out,
            "delta_out",
            _ids(new_src.identity, sig_src.identity if sig_src else None),
        )
        loaded = sig if isinstance(sig, Signature) else _load(sig_src.handle)  # type: ignore[union-attr]
        job = _vexa.Job.delta(loaded._sig, checksum)
        job.run(new_src.handle, dst)
    return _stats(job.stats)


def patch(basis: InputArg, delta: InputArg, new_out: OutputArg) -> Stats:
    """Applies ``delta`` to ``basis`` and writes the new file to ``new_out``.

    The basis is read at the offsets the delta asks for, so a basis file
    must be seekable; bytes-like data is read in place.  The delta is read
    to the end of its input, and a checksum record after its END command
    is checked: a new file that does not match it raises
    :class:`CorruptError` (the basis is not the one the signature was made
    from, or it changed since), after what was written so far.  Bytes
    after END that are no record are ignored.  Returns the patch job's
    statistics, whose ``checksum_verified`` says whether a record was
    checked.
    """
    with contextlib.ExitStack() as stack:
        kind, handle, owner, basis_id = _open_basis(stack, basis)
        src = _open_input(stack, delta, "delta")
        dst = _open_output(stack, new_out, "new_out", _ids(basis_id, src.identity))
        job = _vexa.Job.patch(kind, handle, owner, True)
        job.run(src.handle, dst)
    return _stats(job.stats, job.checked)


# ---- Streaming jobs ---------------------------------------------------------------


class _Job:
    """What the streaming jobs share: feeding, finishing and their counts."""

    __slots__ = ("_job", "__weakref__")
    _job: _vexa.Job

    def feed(self, data: Data, max_length: int = DEFAULT_MAX_LENGTH) -> bytes:
        """Gives the job the next piece of its input and returns the output it made.

        At most ``max_length`` bytes are returned (``-1``: no limit); when
        more could be made, the rest of the input is kept and
        :attr:`needs_input` is false: call ``feed(b"")`` again until it is
        true to get the rest (feeding more input meanwhile is allowed).
        Input after the end of a delta (and of its checksum record) is
        ignored.  Raises :class:`Error` when the input is found bad.
        """
        return self._job.feed(data, _check_max_length(max_length))

    def finish(self, max_length: int = DEFAULT_MAX_LENGTH) -> bytes:
        """Ends the input and returns the rest of the output, at most ``max_length`` bytes.

        Call it again until :attr:`done` is true: a piece cut short by
        ``max_length`` leaves the rest waiting (``-1``: no limit, all of it
        at once).  Raises :class:`Error` if the input ended too early.
        """
        return self._job.finish(_check_max_length(max_length))

    @property
    def needs_input(self) -> bool:
        """False while output is waiting to be taken (after a call cut short by ``max_length``).

        Take it with ``feed(b"")``, or with ``finish()`` once ``finish()``
        has been called.  True again when nothing waits, and once the job
        is done, so ``while not job.needs_input`` loops always end.
        """
        return self._job.needs_input

    @property
    def done(self) -> bool:
        """True once the job has finished and all its output has been returned."""
        return self._job.done

    @property
    def stats(self) -> Stats:
        """The job's statistics so far."""
        return _stats(self._job.stats, self._job.checked)

    def close(self) -> None:
        """Frees the job at once; it can be used no more."""
        self._job.close()

    def __enter__(self) -> "_Job":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class SignatureJob(_Job):
    """Makes the signature of a basis fed in pieces.

    >>> job = SignatureJob(block_len=1024)
    >>> sig = job.feed(b"some basis data") + job.finish()
    """

    __slots__ = ()

    def __init__(self, block_len: int = DEFAULT_BLOCK_LEN, strong_len: int = DEFAULT_STRONG_LEN) -> None:
        _check_sig_params(block_len, strong_len)
        self._job = _vexa.Job.signature(block_len, strong_len)


class LoadSignatureJob(_Job):
    """Loads a signature fed in pieces; :meth:`finish` returns the :class:`Signature`."""

    __slots__ = ("_signature",)

    def __init__(self) -> None:
        self._job = _vexa.Job.loadsig()
        self._signature: Optional[Signature] = None

    def feed(self, data: Data, max_length: int = DEFAULT_MAX_LENGTH) -> None:  # type: ignore[override]
        """Gives the loader the next piece of the signature (it makes no output)."""
        self._job.feed(data, -1)

    def finish(self, max_length: int = DEFAULT_MAX_LENGTH) -> Signature:  # type: ignore[override]
        """Ends the input and returns the loaded, indexed signature (the same one if called again)."""
        if self._signature is None:
            self._job.finish(-1)
            self._signature = Signature._wrap(self._job.take_signature())
        return self._signature


class DeltaJob(_Job):
    """Makes the delta of a new file fed in pieces against a signature.

    ``signature`` is a :class:`Signature`, or an input that holds one (it is
    then loaded first).  The job keeps the signature alive while it lives.
    With ``checksum`` (the default) the delta ends with a checksum record of
    the new file, which :meth:`finish` returns after the END command;
    ``checksum=False`` makes exactly the delta ``mivra delta`` writes.
    """

    __slots__ = ()

    def __init__(self, signature: Union[Signature, InputArg], checksum: bool = True) -> None:
        _check_bool(checksum, "checksum")
        sig = signature if isinstance(signature, Signature) else load_signature(signature)
        self._job = _vexa.Job.delta(sig._sig, checksum)


class PatchJob(_Job):
    """Applies a delta fed in pieces to a basis, returning the new file's bytes.

    A COPY command of a few bytes may ask for gigabytes, so the output comes
    in pieces of at most ``max_length`` bytes::

        out = [job.feed(piece)]
        while not job.needs_input:
            out.append(job.feed(b""))
        ...
        while not job.done:
            out.append(job.finish())

    ``basis`` is a path, a seekable binary file object or a bytes-like
    object, read in pieces at the offsets the delta copies from (never
    whole).  A basis opened from a path is closed when the job is done,
    fails or is closed; a file object given stays open and its position
    moves.

    With ``checksum`` (the default) the job reads on after the delta's END
    command and checks the checksum record that follows, if one does: a
    new file that does not match it makes the ``feed()`` or ``finish()``
    that reads the record raise :class:`CorruptError` (the output of that
    call is not returned; what earlier calls returned is not to be
    trusted).  Since the job cannot know at END whether a record
    follows, a delta without one ends only when a byte that is no record
    arrives or :meth:`finish` is called: a caller whose connection stays
    open after the delta watches :attr:`eof`, and calls ``finish()`` once
    it knows the delta is over.  ``checksum=False`` ends the job at END,
    reads nothing after it and checks nothing.
    """

    __slots__ = ("_basis_file",)

    def __init__(self, basis: InputArg, checksum: bool = True) -> None:
        _check_bool(checksum, "checksum")
        self._basis_file: Optional[IO[bytes]] = None
        with contextlib.ExitStack() as stack:
            kind, handle, owner, _ = _open_basis(stack, basis)
            self._job = _vexa.Job.patch(kind, handle, owner, checksum)
            stack.pop_all()
        self._basis_file = owner

    @property
    def eof(self) -> bool:
        """True once the delta has ended and the job takes no more input.

        That is once its checksum record was read and matched, the bytes
        after END were found to be no record, the job ended at END
        (``checksum=False``), or :meth:`finish` was called.  Output may still
        be waiting (see :attr:`done`).
        """
        return self._job.done or self._job.input_ended

    def _release(self) -> None:
        if self._basis_file is not None and (self._job.done or self._job.failed or self._job.closed):
            f, self._basis_file = self._basis_file, None
            f.close()

    def feed(self, data: Data, max_length: int = DEFAULT_MAX_LENGTH) -> bytes:
        try:
            return super().feed(data, max_length)
        finally:
            self._release()

    def finish(self, max_length: int = DEFAULT_MAX_LENGTH) -> bytes:
        try:
            return super().finish(max_length)
        finally:
            self._release()

    def close(self) -> None:
        try:
            super().close()
        finally:
            self._release()

    def __del__(self) -> None:
        f = getattr(self, "_basis_file", None)
        if f is not None:
            f.close()

    feed.__doc__ = _Job.feed.__doc__
    finish.__doc__ = _Job.finish.__doc__
    close.__doc__ = _Job.close.__doc__
