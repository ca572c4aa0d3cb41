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
leaves what was written so far, unless the output was written with
``atomic=True``: through a temporary file in the target's directory,
synced and renamed over the target (keeping its mode) once the run
succeeded, and removed when it failed, so the target is either untouched
or whole.  An atomic output may also be an input (a patch in place).
``exclusive=True`` refuses an output path that exists
(``FileExistsError``), as ``open(path, "xb")`` does.

Many files: a :class:`Signature` pickles (as its signature file, see
:meth:`Signature.to_bytes`), so it can go to worker processes, and every
function here may run in any thread or process; ``python/README.md`` shows
a tree synced over ``concurrent.futures`` and over Dask's ``distributed``.

Streams: each job with output has :meth:`~SignatureJob.stream_reader` and
:meth:`~SignatureJob.stream_writer` (``io.RawIOBase`` objects) and
:meth:`~SignatureJob.copy_stream`; :func:`signature_bytes`,
:func:`delta_bytes` and :func:`patch_bytes` are one-shot functions on
bytes.

Progress: ``progress=`` on the whole-file functions and the jobs takes a
callable, called as ``progress(done, total)`` with the input bytes
consumed and the input's length (None when unknown), at most once per
4 MiB of input or 0.1 s, and once when the job is done.  An exception it
raises fails the job and comes out of the call.

Memory: the whole-file functions write as they go, a buffer at a time.  A
job's :meth:`~SignatureJob.feed` and :meth:`~SignatureJob.finish` return at
most ``max_length`` bytes, :data:`DEFAULT_MAX_LENGTH` unless asked (a few
bytes of delta can ask for gigabytes of output); pass ``-1`` for no limit.

Interrupts: a signal (Ctrl-C) is seen within a few MiB of input and output,
or a few hundredths of a second of work, whatever the call and the kind of
its inputs and outputs; its exception (``KeyboardInterrupt``) is raised
from the call and the job it interrupted has failed.

Errors: a result of the library other than done raises :class:`Error`, or
the subclass for that result (``CorruptError`` and so on).  A failed read
or write of a path the package opened raises :class:`InputOutputError`, an
``OSError`` with ``errno``, ``strerror`` and ``filename``.  Bad arguments
raise ``TypeError`` or ``ValueError`` before any work is done; failures of
the caller's own file objects propagate as they are; paths that cannot be
opened raise ``OSError`` as ``open()`` does.

Logging: the library's lines go to the ``logging`` logger ``"vexa"``.  Its
error lines are raised with the exception (:attr:`Error.log_lines`), so
they are logged at ``DEBUG`` only.  The package adds a ``NullHandler``
only, so nothing is printed unless the application configures logging.
The library's step-by-step trace goes to the logger ``"vexa.trace"`` and
is made only while that logger's own level is set to ``DEBUG``
(``logging.getLogger("vexa.trace").setLevel(logging.DEBUG)``), never
because a parent (the root logger of a ``--verbose`` script) is at
``DEBUG``: it costs a Python call per line, so it is slow.

Threads: the GIL is released while a job works, so jobs in different
threads run at once.  Safe to share between threads: a :class:`Signature`
(any number of delta jobs and :func:`delta` calls may search one at the
same time) and the module functions.  Not safe to share: one job; a second
call into a job that is running raises ``RuntimeError`` instead of racing.
A basis or file object given to a job is used from the thread that calls
the job, with the GIL held.  The library's log level follows the
``"vexa.trace"`` logger's own level at the start of each call; it is one
setting for the whole process.  For many small files, use processes: a
call on a path runs without the GIL, but the Python around it holds it,
and threads then mostly wait for each other.
"""

from __future__ import annotations

import contextlib
import functools
import io
import logging
import os
import stat as _stat
import tempfile
from dataclasses import dataclass
from typing import (
    IO,
    Any,
    Callable,
    Dict,
    List,
    Optional,
    Protocol,
    Set,
    Tuple,
    TypeVar,
    Union,
    cast,
)

from . import _vexa, _workers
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
    "signature_bytes",
    "delta_bytes",
    "patch_bytes",
    "Signature",
    "Stats",
    "SignatureJob",
    "LoadSignatureJob",
    "DeltaJob",
    "PatchJob",
    "JobReader",
    "JobWriter",
    "Progress",
    "ReadableFile",
    "ReadintoFile",
    "WritableFile",
    "InputFile",
    "InputArg",
    "OutputArg",
    "Data",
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
# Bytes read and written per call by a whole-file run unless asked for
# other sizes: a descriptor the package opened is read in pieces that stay
# in the cache; a file object, whose every call takes the GIL, in larger.
_FD_READ_SIZE = 1 << 16
_FD_WRITE_SIZE = 1 << 18
_FILE_IO_SIZE = 1 << 20
# The largest read or write size taken: the write size is also the most
# basis data a patch job asks its basis for at once, in memory of its own.
_MAX_IO_SIZE = 64 << 20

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
_vexa._init(_logger, logging.getLogger("vexa.trace"), error_for)

Path = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
Data = Union[bytes, bytearray, memoryview]


class ReadableFile(Protocol):
    """A binary file read with ``read(n)``: any ``io`` reader, a socket's file."""

    def read(self, __size: int) -> Optional[bytes]: ...


class ReadintoFile(Protocol):
    """A binary file read with ``readinto(buffer)``, as ``io.RawIOBase`` reads."""

    def readinto(self, __buffer: Any) -> Optional[int]: ...


class WritableFile(Protocol):
    """A binary file written with ``write(data)``."""

    def write(self, __data: Any) -> Optional[int]: ...


InputFile = Union[ReadableFile, ReadintoFile]
InputArg = Union[Path, InputFile, Data]
OutputArg = Union[Path, WritableFile]
#: ``progress(done, total)``: input bytes consumed, and the input's length or None.
Progress = Callable[[int, Optional[int]], object]


# ---- Statistics -------------------------------------------------------------


@dataclass(frozen=True)
class Stats:
    """The counts of one job; ``str()`` gives the one-line text of ``mivra -s``.

    ``op`` is the job: "signature", "loadsig", "delta" or "patch".  A
    signature or loader job counts blocks (``sig_blocks``, ``block_len``); a
    delta or patch job counts LITERAL and COPY commands, the bytes they
    carry or copy and the bytes of their own encoding, and a delta job the
    false matches of its search.  ``sig_cmds`` and ``sig_bytes`` are kept
    for the record's shape and always 0.  ``in_bytes`` and ``out_bytes``
    are the bytes the job consumed and made so far (a patch job's
    ``in_bytes`` ends at the end of its delta: see
    :attr:`PatchJob.unused_data`).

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
    make: Any = Stats  # the 14 fields come before checksum_verified
    return make(*fields, checksum_verified=checksum_verified)  # type: ignore[no-any-return]


# ---- Signatures --------------------------------------------------------------


class Signature:
    """A loaded signature, indexed for the search of delta jobs.

    Made by :func:`load_signature`, :meth:`from_bytes` or
    :meth:`LoadSignatureJob.finish`.  It never changes, so any number of
    delta jobs, in any threads, may use one at the same time; it is freed
    when the last of them and you let go.  It pickles as its signature file
    (:meth:`to_bytes`), which is loaded and indexed again on unpickling: a
    worker process gets it whole with its task.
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

    @classmethod
    def from_bytes(cls, data: Data) -> "Signature":
        """Loads and indexes the signature held in ``data``, as :func:`load_signature` does."""
        if _as_data(data, "data") is None:
            raise TypeError(f"data must be a bytes-like object, not {type(data).__name__}")
        return load_signature(data)

    def to_bytes(self) -> bytes:
        """The signature file of this set: its header and records, as loaded."""
        return self._sig.save()

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_signature_from_bytes, (self.to_bytes(),))

    def __repr__(self) -> str:
        return (
            f"<vexa.Signature block_len={self.block_len} strong_len={self.strong_len} "
            f"block_count={self.block_count}>"
        )


def _signature_from_bytes(data: bytes) -> Signature:
    return load_signature(data)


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


def _check_progress(progress: Any) -> Optional[Progress]:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    return progress  # type: ignore[no-any-return]


def _check_output_args(progress: Any, atomic: Any, exclusive: Any) -> None:
    """The keyword arguments of a whole-file run that writes an output."""
    _check_progress(progress)
    _check_bool(atomic, "atomic")
    _check_bool(exclusive, "exclusive")


def _check_size(value: Any, name: str, default: int) -> int:
    if value is None:
        return default
    size = _check_int(value, name)
    if not 1 <= size <= _MAX_IO_SIZE:
        raise ValueError(f"{name} must be from 1 to {_MAX_IO_SIZE}, not {size}")
    return size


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
    if type(obj) is io.BytesIO and not obj.closed:
        # Its bytes in place: getvalue() hands over the object's own buffer
        # without a copy, so the run reads it with the GIL released
        # throughout, not taking the GIL back for every piece.  The
        # position ends at the end, where reading to the end leaves it.
        rest = memoryview(obj.getvalue())[obj.tell() :]
        stack.callback(obj.seek, 0, io.SEEK_END)
        return _Opened(rest, ("object", id(obj)))
    if callable(getattr(obj, "readinto", None)) or callable(getattr(obj, "read", None)):
        _check_binary_file(obj, what)
        return _Opened(obj, _identity(obj))
    raise TypeError(
        f"{what} must be a path, a binary file object or a bytes-like object, "
        f"not {type(obj).__name__}"
    )


def _umask() -> int:
    """The process's umask, read without changing it (os.umask would, for every thread)."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o022


class _Target:
    """A path output: opened in place, or as a temporary file in its directory.

    :meth:`commit` makes a temporary file the target once the run has
    succeeded; :meth:`abort` removes it.  An exclusive target refuses a
    path that exists, when opened or, through a temporary file, when
    committed (a hard link, which fails if the name was taken meanwhile).
    """

    def __init__(self, path: Path, atomic: bool, exclusive: bool) -> None:
        self.path = os.fsdecode(os.fspath(path))
        self.exclusive = exclusive
        self.tmp: Optional[str] = None
        if not atomic:
            flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC
            flags |= os.O_EXCL if exclusive else os.O_TRUNC
            self.fd = os.open(self.path, flags, 0o666)
            return
        if exclusive and os.path.lexists(self.path):
            raise FileExistsError(17, os.strerror(17), self.path)
        # A symbolic link stays one: the file it names is replaced.
        self.final = os.path.realpath(self.path) if os.path.islink(self.path) else self.path
        head, tail = os.path.split(os.path.abspath(self.final))
        self.fd, self.tmp = tempfile.mkstemp(prefix=f".{tail}.", suffix=".tmp", dir=head)
        try:
            mode = _stat.S_IMODE(os.stat(self.final).st_mode)
        except FileNotFoundError:
            mode = 0o666 & ~_umask()
        os.fchmod(self.fd, mode)

    def commit(self) -> None:
        fd, self.fd = self.fd, -1
        try:
            if self.tmp is not None:
                os.fsync(fd)
        finally:
            os.close(fd)
        if self.tmp is None:
            return
        tmp, self.tmp = self.tmp, None
        try:
            if self.exclusive:
                os.link(tmp, self.final)
                os.unlink(tmp)
            else:
                os.replace(tmp, self.final)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise
        dfd = os.open(os.path.dirname(os.path.abspath(self.final)), os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(dfd)
        except OSError:
            pass  # a directory that cannot be synced (some file systems) is still renamed
        finally:
            os.close(dfd)

    def abort(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        if self.tmp is not None:
            tmp, self.tmp = self.tmp, None
            with contextlib.suppress(OSError):
                os.unlink(tmp)


@contextlib.contextmanager
def _target(path: Path, atomic: bool, exclusive: bool) -> Any:
    """The target of one run: committed when the block ends normally, else aborted."""
    t = _Target(path, atomic, exclusive)
    try:
        yield t
        t.commit()
    except BaseException:
        t.abort()  # after a failed commit too: no temporary file is left
        raise


def _open_output(
    stack: contextlib.ExitStack,
    obj: Any,
    what: str,
    inputs: Set[_Identity],
    atomic: bool = False,
    exclusive: bool = False,
) -> Any:
    if _is_path(obj):
        try:
            st = os.stat(obj)
        except OSError:
            st = None
        # Opening for writing truncates: an input must not be read back
        # empty.  An atomic output writes elsewhere and replaces it after.
        if (
            not atomic
            and st is not None
            and _stores_data(st)
            and ("file", st.st_dev, st.st_ino) in inputs
        ):
            raise ValueError(f"{what} {os.fsdecode(obj)!r} is also an input file")
        return stack.enter_context(_target(obj, atomic, exclusive)).fd
    if atomic or exclusive:
        raise ValueError(f"atomic and exclusive are for a {what} given as a path")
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


def _input_total(obj: Any, opened: _Opened) -> Optional[int]:
    """The length of an input still to be read, when it is known."""
    handle = opened.handle
    if isinstance(handle, memoryview):
        return handle.nbytes
    if isinstance(obj, io.BytesIO):
        # Its end, by seeking: a view of its buffer (getbuffer) would copy
        # the bytes it shares with the object it was made from.
        pos = obj.tell()
        end = obj.seek(0, io.SEEK_END)
        obj.seek(pos)
        return max(end - pos, 0)
    try:
        fd = handle if isinstance(handle, int) else obj.fileno()
        st = os.fstat(fd)
        if not _stat.S_ISREG(st.st_mode):
            return None
        pos = os.lseek(fd, 0, os.SEEK_CUR) if isinstance(handle, int) else int(obj.tell())
        return max(st.st_size - pos, 0)
    except (AttributeError, OSError, ValueError, TypeError, io.UnsupportedOperation):
        return None


def _sizes(src: _Opened, dst: Any, read_size: Any, write_size: Any) -> Tuple[int, int]:
    """The read and write sizes of a run: the caller's, or the defaults for its files."""
    return (
        _check_size(
            read_size, "read_size", _FD_READ_SIZE if isinstance(src.handle, int) else _FILE_IO_SIZE
        ),
        _check_size(
            write_size, "write_size", _FD_WRITE_SIZE if isinstance(dst, (int, type(None))) else _FILE_IO_SIZE
        ),
    )


def _run(
    job: _vexa.Job,
    src: _Opened,
    dst: Any,
    names: Dict[str, Any],
    sizes: Tuple[int, int],
) -> None:
    """Runs ``job`` from ``src`` to ``dst``, naming the file of a failed read or write."""
    try:
        job.run(src.handle, dst, sizes[0], sizes[1])
    except InputOutputError as e:
        side = getattr(e, "_side", None)
        if side is not None and e.filename is None and _is_path(names.get(side)):
            e.filename = os.fspath(names[side])
        raise


def _set_progress(job: _vexa.Job, progress: Optional[Progress], total: Optional[int]) -> None:
    if progress is not None:
        job.set_progress(progress, -1 if total is None else total)


def _watch(job: _vexa.Job, progress: Optional[Progress], obj: Any, opened: _Opened) -> None:
    """Sets a whole-file run's progress callback; the input's length is looked up only for one."""
    if progress is not None:
        _set_progress(job, progress, _input_total(obj, opened))


def _load(
    stack: contextlib.ExitStack,
    sig: Any,
    progress: Optional[Progress] = None,
    read_size: Optional[int] = None,
) -> Signature:
    src = _open_input(stack, sig, "sig")
    job = _vexa.Job.loadsig()
    _watch(job, progress, sig, src)
    _run(job, src, None, {"input": sig}, _sizes(src, None, read_size, None))
    return Signature._wrap(job.take_signature())


# ---- Whole files ----------------------------------------------------------------

# The keyword arguments every whole-file function takes:
_WHOLE_ARGS = """
    ``progress`` is called as ``progress(done, total)`` with the input bytes
    consumed and the input's length (None when unknown), at most once per
    4 MiB or 0.1 s and once at the end.  ``atomic`` writes a path output
    through a temporary file that replaces it only on success;
    ``exclusive`` refuses an output path that exists.  ``read_size`` and
    ``write_size`` are the bytes read from the input and written to the
    output per call (by default 64 KiB and 256 KiB for paths, 1 MiB for
    file objects; at most 64 MiB).
"""


def _by_ranges(
    inp: Any,
    out: Any,
    in_name: str,
    out_name: str,
    atomic: bool,
    exclusive: bool,
    progress: Optional[Progress],
    run: Callable[[int, int, Optional[Callable[[int], None]]], Tuple[Any, ...]],
) -> Stats:
    """A whole-file run by ranges on threads (``workers`` above 1).

    The ranges are read by position, so both files are paths; they are
    opened as for one job (an output that is the input refused, atomic and
    exclusive outputs).  ``progress`` is called in the caller's thread as
    ranges are written (8 MiB of input each, by default), and at the end.
    """
    for obj, name in ((inp, in_name), (out, out_name)):
        if not _is_path(obj):
            raise TypeError(f"{name} must be a path when workers is above 1")
    with contextlib.ExitStack() as stack:
        src = _open_input(stack, inp, in_name)
        dst = _open_output(stack, out, out_name, _ids(src.identity), atomic, exclusive)
        total = os.fstat(src.handle).st_size
        reported = [0]

        def report(done: int) -> None:
            assert progress is not None
            reported[0] = done
            progress(done, total)

        # A failure by ranges does not say which file it was on, so none is named.
        fields = run(src.handle, dst, report if progress is not None else None)
    if progress is not None and reported[0] != total:
        progress(total, total)
    return _stats(fields)


def signature(
    basis: InputArg,
    sig_out: OutputArg,
    block_len: int = DEFAULT_BLOCK_LEN,
    strong_len: int = DEFAULT_STRONG_LEN,
    *,
    workers: int = 1,
    progress: Optional[Progress] = None,
    atomic: bool = False,
    exclusive: bool = False,
    read_size: Optional[int] = None,
    write_size: Optional[int] = None,
) -> Stats:
    """Writes the signature of ``basis`` to ``sig_out``.

    ``block_len`` (1 to 2**31-1) is the length of the blocks summed;
    ``strong_len`` (1 to 16) the MD4 bytes kept per block.  ``workers``
    above 1 signs ranges of a basis path on that many threads, to the same
    bytes.  Returns the job's statistics.
    """
    _check_sig_params(block_len, strong_len)
    _check_output_args(progress, atomic, exclusive)
    if _workers.check_workers(workers) > 1:
        return _by_ranges(
            basis, sig_out, "basis", "sig_out", atomic, exclusive, progress,
            lambda src, dst, report: _workers.signature(
                src, dst, block_len, strong_len, workers, report=report
            ),
        )
    with contextlib.ExitStack() as stack:
        src = _open_input(stack, basis, "basis")
        dst = _open_output(stack, sig_out, "sig_out", _ids(src.identity), atomic, exclusive)
        sizes = _sizes(src, dst, read_size, write_size)
        job = _vexa.Job.signature(block_len, strong_len)
        _watch(job, progress, basis, src)
        _run(job, src, dst, {"input": basis, "output": sig_out}, sizes)
    return _stats(job.stats)


def load_signature(
    sig: InputArg, *, progress: Optional[Progress] = None, read_size: Optional[int] = None
) -> Signature:
    """Reads a signature and indexes it for :func:`delta` and :class:`DeltaJob`."""
    _check_progress(progress)
    with contextlib.ExitStack() as stack:
        loaded = _load(stack, sig, progress, read_size)
    return loaded


def delta(
    sig: Union[Signature, InputArg],
    new: InputArg,
    delta_out: OutputArg,
    checksum: bool = True,
    *,
    workers: int = 1,
    progress: Optional[Progress] = None,
    atomic: bool = False,
    exclusive: bool = False,
    read_size: Optional[int] = None,
    write_size: Optional[int] = None,
) -> Stats:
    """Writes the delta of ``new`` against the signature ``sig`` to ``delta_out``.

    ``sig`` is a loaded :class:`Signature` (load it once for many deltas)
    or an input holding one.  With ``checksum`` (the default) the delta ends
    with a checksum record of ``new`` after its END command, which
    :func:`patch` and :class:`PatchJob` check; ``checksum=False`` writes
    exactly what ``mivra delta`` writes.  Returns the delta job's
    statistics; ``progress`` counts the bytes of ``new``.  ``workers``
    above 1 makes the delta of a path ``new`` by ranges on that many
    threads.
    """
    _check_bool(checksum, "checksum")
    _check_output_args(progress, atomic, exclusive)
    if _workers.check_workers(workers) > 1:
        loaded = sig if isinstance(sig, Signature) else load_signature(sig, read_size=read_size)
        return _by_ranges(
            new, delta_out, "new", "delta_out", atomic, exclusive, progress,
            lambda src, dst, report: _workers.delta(
                loaded._sig, src, dst, checksum, workers, report=report
            ),
        )
    with contextlib.ExitStack() as stack:
        sig_src = None if isinstance(sig, Signature) else _open_input(stack, sig, "sig")
        new_src = _open_input(stack, new, "new")
        dst = _open_output(
            stack,
            delta_out,
            "delta_out",
            _ids(new_src.identity, sig_src.identity if sig_src else None),
            atomic,
            exclusive,
        )
        sizes = _sizes(new_src, dst, read_size, write_size)
        if isinstance(sig, Signature):
            loaded = sig
        else:
            assert sig_src is not None
            job = _vexa.Job.loadsig()
            _run(job, sig_src, None, {"input": sig}, _sizes(sig_src, None, read_size, None))
            loaded = Signature._wrap(job.take_signature())
        job = _vexa.Job.delta(loaded._sig, checksum)
        _watch(job, progress, new, new_src)
        _run(job, new_src, dst, {"input": new, "output": delta_out}, sizes)
    return _stats(job.stats)


def patch(
    basis: InputArg,
    delta: InputArg,
    new_out: OutputArg,
    *,
    progress: Optional[Progress] = None,
    atomic: bool = False,
    exclusive: bool = False,
    read_size: Optional[int] = None,
    write_size: Optional[int] = None,
) -> Stats:
    """Applies ``delta`` to ``basis`` and writes the new file to ``new_out``.

    The basis is read at the offsets the delta asks for, so a basis file
    must be seekable; bytes-like data is read in place.  The delta is read
    to the end of its input, and a checksum record after its END command
    is checked: a new file that does not match it raises
    :class:`CorruptError` (the basis is not the one the signature was made
    from, or it changed since), after what was written so far (nothing,
    with ``atomic``).  Bytes after END that are no record are ignored.
    Returns the patch job's statistics, whose ``checksum_verified`` says
    whether a record was checked; ``progress`` counts the bytes of
    ``delta``.  With ``atomic``, ``new_out`` may be the basis itself.
    """
    _check_output_args(progress, atomic, exclusive)
    with contextlib.ExitStack() as stack:
        kind, handle, owner, basis_id = _open_basis(stack, basis)
        src = _open_input(stack, delta, "delta")
        dst = _open_output(stack, new_out, "new_out", _ids(basis_id, src.identity), atomic, exclusive)
        sizes = _sizes(src, dst, read_size, write_size)
        job = _vexa.Job.patch(kind, handle, owner, True)
        _watch(job, progress, delta, src)
        _run(job, src, dst, {"input": delta, "output": new_out, "basis": basis}, sizes)
    return _stats(job.stats, job.checked)


for _fn in (signature, delta, patch):
    _fn.__doc__ = (_fn.__doc__ or "").rstrip() + "\n" + _WHOLE_ARGS
del _fn


def signature_bytes(
    basis: Data, block_len: int = DEFAULT_BLOCK_LEN, strong_len: int = DEFAULT_STRONG_LEN
) -> bytes:
    """The signature of the basis held in ``basis``, as bytes."""
    job = SignatureJob(block_len, strong_len)
    return job.feed(_data_arg(basis, "basis"), -1) + job.finish(-1)


def delta_bytes(sig: Union[Signature, Data], new: Data, checksum: bool = True) -> bytes:
    """The delta of the new file held in ``new`` against ``sig``, as bytes."""
    if not isinstance(sig, Signature):
        sig = Signature.from_bytes(sig)
    job = DeltaJob(sig, checksum)
    return job.feed(_data_arg(new, "new"), -1) + job.finish(-1)


def patch_bytes(basis: InputArg, delta: Data, max_length: int = -1) -> bytes:
    """The new file that ``delta`` (bytes-like) makes from ``basis``, as bytes.

    A delta of a few bytes can ask for gigabytes: ``max_length`` bounds
    the new file, and a longer one raises ``ValueError`` (``-1``: no
    bound).  ``basis`` is any basis :class:`PatchJob` takes.
    """
    limit = _check_max_length(max_length)
    cap = -1 if limit < 0 else limit + 1  # one byte more tells a new file too long
    job = PatchJob(basis)
    try:
        out = job.feed(_data_arg(delta, "delta"), cap)
        if job.needs_input and cap - len(out) != 0:
            out += job.finish(-1 if cap < 0 else cap - len(out))
        if not job.done or (limit >= 0 and len(out) > limit):
            raise ValueError(f"the new file is longer than max_length ({limit})")
        return out
    finally:
        job.close()


def _data_arg(obj: Any, what: str) -> memoryview:
    view = _as_data(obj, what)
    if view is None:
        raise TypeError(f"{what} must be a bytes-like object, not {type(obj).__name__}")
    return view


# ---- Streaming jobs ---------------------------------------------------------------


_J = TypeVar("_J", bound="_Job")


class _Job:
    """What the streaming jobs share: feeding, finishing and their counts."""

    __slots__ = ("_job", "__weakref__")
    _job: _vexa.Job

    def _progress(self, progress: Optional[Progress], total: Optional[int]) -> None:
        _check_progress(progress)
        if total is not None and (_check_int(total, "total") < 0):
            raise ValueError("total must be a length in bytes, or None")
        _set_progress(self._job, progress, total)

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

    def __enter__(self: _J) -> _J:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class _OutputJob(_Job):
    """A job that makes output: the stream adapters over its feed() and finish()."""

    __slots__ = ()

    def stream_reader(
        self, source: ReadableFile, read_size: int = _FILE_IO_SIZE, closefd: bool = True
    ) -> "JobReader":
        """A readable binary stream of the job's output, made from what ``source`` holds.

        ``source`` is read ``read_size`` bytes at a time as output is asked
        for, to its end (for a patch job, to the end of the delta);
        ``closefd`` closes it with the reader.
        """
        return JobReader(self, source, _check_size(read_size, "read_size", 0), closefd)

    def stream_writer(
        self, dest: WritableFile, write_size: int = _FILE_IO_SIZE, closefd: bool = True
    ) -> "JobWriter":
        """A writable binary stream: what is written is the job's input, its output goes to ``dest``.

        ``dest`` is written at most ``write_size`` bytes at a time.  Closing
        the writer ends the input, writes the rest of the output, and with
        ``closefd`` closes ``dest``.
        """
        return JobWriter(self, dest, _check_size(write_size, "write_size", 0), closefd)

    def copy_stream(
        self,
        src: InputFile,
        dst: WritableFile,
        read_size: int = _FILE_IO_SIZE,
        write_size: int = _FILE_IO_SIZE,
    ) -> Tuple[int, int]:
        """Runs the job over all of ``src`` into ``dst``; returns (bytes read, bytes written).

        The job must not have been fed.  ``src`` is read ``read_size``
        bytes at a time to its end, ``dst`` written ``write_size`` bytes at
        a time; the job works without the GIL between the calls.
        """
        for obj, what, attr in ((src, "src", "read"), (dst, "dst", "write")):
            if not callable(getattr(obj, attr, None)) or _is_path(obj) or _as_data(obj, what):
                raise TypeError(f"{what} must be a binary file object")
            _check_binary_file(obj, what)
        sizes = (
            _check_size(read_size, "read_size", 0),
            _check_size(write_size, "write_size", 0),
        )
        self._job.run(src, dst, sizes[0], sizes[1])
        stats = self._job.stats
        return stats[12], stats[13]


def _close(f: Any) -> None:
    close = getattr(f, "close", None)
    if callable(close):
        close()


class _JobStream(io.RawIOBase):
    """A job seen as a binary stream over another file, which it closes with itself when ``closefd``."""

    def __init__(self, job: _OutputJob, file: Any, what: str, closefd: bool) -> None:
        super().__init__()
        _check_binary_file(file, what)
        self._job = job
        self._closefd = closefd

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")


class JobReader(_JobStream):
    """The output of a job as a readable binary stream (see :meth:`SignatureJob.stream_reader`)."""

    def __init__(self, job: _OutputJob, source: ReadableFile, read_size: int, closefd: bool) -> None:
        super().__init__(job, source, "source", closefd)
        self._source = source
        self._read_size = read_size
        self._buf = b""
        self._pos = 0
        self._ended = False  # the source is read to its end

    def readable(self) -> bool:
        return True

    def _more(self, want: int) -> bytes:
        job = self._job
        if job.done:
            return b""
        if not job.needs_input:
            return job.finish(want) if self._ended else job.feed(b"", want)
        if self._ended:
            return job.finish(want)
        chunk = self._source.read(self._read_size)
        if chunk is None:
            raise BlockingIOError("the source is non-blocking and has no data")
        if not chunk:
            self._ended = True
            return job.finish(want)
        return job.feed(chunk, want)

    def readinto(self, b: Any) -> int:
        self._check_open()
        view = memoryview(b).cast("B")
        if len(view) == 0:
            return 0
        while self._pos >= len(self._buf):
            if self._job.done:
                return 0
            self._buf = self._more(max(len(view), 1 << 16))
            self._pos = 0
        n = min(len(view), len(self._buf) - self._pos)
        view[:n] = self._buf[self._pos : self._pos + n]
        self._pos += n
        return n

    def close(self) -> None:
        if self.closed:
            return
        try:
            if self._closefd:
                _close(self._source)
        finally:
            super().close()


class JobWriter(_JobStream):
    """The input of a job as a writable binary stream (see :meth:`SignatureJob.stream_writer`)."""

    def __init__(self, job: _OutputJob, dest: WritableFile, write_size: int, closefd: bool) -> None:
        super().__init__(job, dest, "dest", closefd)
        self._dest = dest
        self._write_size = write_size
        self._broken = False  # a call failed: the job cannot be finished

    def writable(self) -> bool:
        return True

    def _put(self, out: bytes) -> None:
        view = memoryview(out)
        while view:
            n = self._dest.write(view)
            if n is None:
                raise BlockingIOError("the destination is non-blocking and full")
            view = view[n:]

    def write(self, b: Any) -> int:
        self._check_open()
        n = memoryview(b).nbytes
        try:
            self._put(self._job.feed(b, self._write_size))
            while not self._job.needs_input:
                self._put(self._job.feed(b"", self._write_size))
        except BaseException:
            self._broken = True
            raise
        return n

    def flush(self) -> None:
        """Flushes ``dest``; output the job holds back waits for more input or :meth:`close`."""
        if not self.closed:
            flush = getattr(self._dest, "flush", None)
            if callable(flush):
                flush()

    def close(self) -> None:
        """Ends the job's input, writes the rest of its output and closes ``dest`` (``closefd``)."""
        if self.closed:
            return
        try:
            if not self._broken:
                try:
                    while not self._job.done:
                        self._put(self._job.finish(self._write_size))
                except BaseException:
                    self._broken = True
                    raise
                self.flush()
        finally:
            super().close()
            if self._closefd:
                _close(self._dest)


class SignatureJob(_OutputJob):
    """Makes the signature of a basis fed in pieces.

    >>> job = SignatureJob(block_len=1024)
    >>> sig = job.feed(b"some basis data") + job.finish()
    """

    __slots__ = ()

    def __init__(
        self,
        block_len: int = DEFAULT_BLOCK_LEN,
        strong_len: int = DEFAULT_STRONG_LEN,
        *,
        progress: Optional[Progress] = None,
        total: Optional[int] = None,
    ) -> None:
        _check_sig_params(block_len, strong_len)
        self._job = _vexa.Job.signature(block_len, strong_len)
        self._progress(progress, total)


class LoadSignatureJob(_Job):
    """Loads a signature fed in pieces; :meth:`finish` returns the :class:`Signature`."""

    __slots__ = ("_signature",)

    def __init__(self, *, progress: Optional[Progress] = None, total: Optional[int] = None) -> None:
        self._job = _vexa.Job.loadsig()
        self._signature: Optional[Signature] = None
        self._progress(progress, total)

    def feed(self, data: Data, max_length: int = DEFAULT_MAX_LENGTH) -> None:  # type: ignore[override]
        """Gives the loader the next piece of the signature (it makes no output)."""
        self._job.feed(data, -1)

    def finish(self, max_length: int = DEFAULT_MAX_LENGTH) -> Signature:  # type: ignore[override]
        """Ends the input and returns the loaded, indexed signature (the same one if called again)."""
        if self._signature is None:
            self._job.finish(-1)
            self._signature = Signature._wrap(self._job.take_signature())
        return self._signature


class DeltaJob(_OutputJob):
    """Makes the delta of a new file fed in pieces against a signature.

    ``signature`` is a :class:`Signature`, or an input that holds one (it is
    then loaded first).  The job keeps the signature alive while it lives.
    With ``checksum`` (the default) the delta ends with a checksum record of
    the new file, which :meth:`finish` returns after the END command;
    ``checksum=False`` makes exactly the delta ``mivra delta`` writes.
    """

    __slots__ = ()

    def __init__(
        self,
        signature: Union[Signature, InputArg],
        checksum: bool = True,
        *,
        progress: Optional[Progress] = None,
        total: Optional[int] = None,
    ) -> None:
        _check_bool(checksum, "checksum")
        sig = signature if isinstance(signature, Signature) else load_signature(signature)
        self._job = _vexa.Job.delta(sig._sig, checksum)
        self._progress(progress, total)


_M = TypeVar("_M", bound=Callable[..., Any])


def _releasing(method: _M) -> _M:
    """``method`` of a patch job, followed by the release of its basis (see :meth:`PatchJob._release`)."""

    @functools.wraps(method)
    def call(self: "PatchJob", *args: Any, **kwargs: Any) -> Any:
        try:
            return method(self, *args, **kwargs)
        finally:
            self._release()

    return cast(_M, call)


class PatchJob(_OutputJob):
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

    def __init__(
        self,
        basis: InputArg,
        checksum: bool = True,
        *,
        progress: Optional[Progress] = None,
        total: Optional[int] = None,
    ) -> None:
        _check_bool(checksum, "checksum")
        self._basis_file: Optional[IO[bytes]] = None
        with contextlib.ExitStack() as stack:
            kind, handle, owner, _ = _open_basis(stack, basis)
            self._job = _vexa.Job.patch(kind, handle, owner, checksum)
            stack.pop_all()
        self._basis_file = owner
        self._progress(progress, total)

    @property
    def unused_data(self) -> bytes:
        """The input that followed the delta, once :attr:`eof` is true: b"" before.

        That is every byte fed after the delta's END command and its
        checksum record (without ``checksum``, after END), in order, so a
        stream that carries several deltas goes on with these bytes.  Input
        fed after the end is added here, as ``zlib``'s decompressor does.
        """
        return self._job.unused_data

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

    # A basis opened from a path is closed as soon as a call leaves the job
    # done, failed or closed.
    feed = _releasing(_Job.feed)
    finish = _releasing(_Job.finish)
    close = _releasing(_Job.close)
    copy_stream = _releasing(_OutputJob.copy_stream)

    def __del__(self) -> None:
        f = getattr(self, "_basis_file", None)
        if f is not None:
            f.close()



def __dir__() -> List[str]:
    return sorted(__all__ + ["__version__", "__doc__", "__file__", "__name__", "__path__"])
