"""The results of libvexa and the exceptions that carry them."""

from __future__ import annotations

import enum
import os
from typing import Any, Dict, Optional, Sequence, Tuple, Type

from . import _vexa

__all__ = [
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
]


class Result(enum.IntEnum):
    """A libvexa result code; the values are the ``mivra`` exit statuses."""

    DONE = 0
    BLOCKED = 1
    RUNNING = 2
    TEST_SKIPPED = 77
    IO_ERROR = 100
    SYNTAX_ERROR = 101
    MEM_ERROR = 102
    INPUT_ENDED = 103
    BAD_MAGIC = 104
    UNIMPLEMENTED = 105
    CORRUPT = 106
    INTERNAL_ERROR = 107
    PARAM_ERROR = 108

    @property
    def message(self) -> str:
        """The library's fixed message for this result."""
        return _vexa.strerror(int(self))


# The closing line a job logs when it fails; it only repeats the message.
def _is_summary(line: str) -> bool:
    return "(vx_job_complete)" in line and " job failed: " in line


class Error(Exception):
    """A libvexa operation ended with a result other than done.

    Attributes:
        code: the result, a :class:`Result` (or a plain int for a value the
            package does not know).
        message: the library's message for the result.
        log_line: the line the library logged for the cause, or None: the
            last error line of the failing call other than the job's closing
            "... job failed: ..." line, which only repeats ``message``.
        log_lines: every error line the library logged during the failing
            call, in order, the closing one included.
    """

    code: "Result | int"
    message: str
    log_line: Optional[str]
    log_lines: Tuple[str, ...]

    def __init__(self, code: int, log_lines: Sequence[str] = ()) -> None:
        try:
            self.code = Result(code)
        except ValueError:
            self.code = code
        self.message = _vexa.strerror(int(code))
        self.log_lines = tuple(log_lines)
        causes = [line for line in self.log_lines if not _is_summary(line)]
        self.log_line = causes[-1] if causes else (self.log_lines[-1] if self.log_lines else None)
        super().__init__(self.message)

    def __str__(self) -> str:
        if self.log_line:
            return f"{self.message} [{int(self.code)}]: {self.log_line}"
        return f"{self.message} [{int(self.code)}]"

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (int(self.code), self.log_lines))


class InputOutputError(Error, OSError):
    """VX_IO_ERROR: a file could not be read, written or positioned.

    As an ``OSError``: ``errno`` and ``strerror`` are the system's error
    when a read or write of a file the package opened failed, and
    ``filename`` is that file (the path it was given); all three are None
    otherwise.
    """

    def __init__(self, code: int, log_lines: Sequence[str] = ()) -> None:
        super().__init__(code, log_lines)
        self.errno = None  # type: ignore[assignment]
        self.strerror = None  # type: ignore[assignment]
        self.filename = None

    def __str__(self) -> str:
        text = super().__str__()
        if self.errno is not None:
            text += f" [Errno {self.errno}] {self.strerror}"
        if self.filename is not None:
            text += f": {os.fsdecode(self.filename)!r}"
        return text

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_io_error, (int(self.code), self.log_lines, self.errno, self.filename))


def _io_error(code: int, log_lines: Sequence[str], err: Optional[int], filename: Any) -> "InputOutputError":
    e = InputOutputError(code, log_lines)
    if err:
        e.errno = err
        e.strerror = os.strerror(err)
    e.filename = filename
    return e


class UsageError(Error):
    """VX_SYNTAX_ERROR: bad command line syntax (not produced by the library itself)."""


class OutOfMemoryError(Error, MemoryError):
    """VX_MEM_ERROR: a signature too large to load or index."""


class InputEndedError(Error):
    """VX_INPUT_ENDED: a signature or delta was cut short, or a copy reached past the basis."""


class BadMagicError(Error):
    """VX_BAD_MAGIC: the data is not a signature, or not a delta."""


class UnimplementedError(Error):
    """VX_UNIMPLEMENTED: a request for something not implemented."""


class CorruptError(Error):
    """VX_CORRUPT: a signature or delta holds an impossible value."""


class InternalError(Error):
    """VX_INTERNAL_ERROR: an internal inconsistency was detected (a bug)."""


class ParamError(Error):
    """VX_PARAM_ERROR: an invalid argument reached the library."""


_CLASSES: Dict[int, Type[Error]] = {
    Result.IO_ERROR: InputOutputError,
    Result.SYNTAX_ERROR: UsageError,
    Result.MEM_ERROR: OutOfMemoryError,
    Result.INPUT_ENDED: InputEndedError,
    Result.BAD_MAGIC: BadMagicError,
    Result.UNIMPLEMENTED: UnimplementedError,
    Result.CORRUPT: CorruptError,
    Result.INTERNAL_ERROR: InternalError,
    Result.PARAM_ERROR: ParamError,
}


def error_for(
    code: int, log_lines: Sequence[str] = (), err: int = 0, side: Optional[str] = None
) -> Error:
    """The exception for a result code: its own class, or Error itself.

    ``err`` and ``side`` come with a failed read or write of a descriptor:
    the system's error number and which file it was ("input", "output" or
    "basis"), kept as ``_side`` for the caller that knows its name.
    """
    if code == Result.IO_ERROR:
        e = _io_error(code, log_lines, err, None)
        e._side = side  # type: ignore[attr-defined]
        return e
    return _CLASSES.get(code, Error)(code, log_lines)
