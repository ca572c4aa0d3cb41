"""The library's lines reach the `vexa` loggers as a Python library's do.

What is raised is not logged at ERROR as well, and the library's trace,
which costs a Python call per line, is made only when asked for by name.
"""

import io
import logging
import os
import subprocess
import sys
from typing import Dict, Iterator, List

import pytest

import vexa

BAD_DELTA = b"\x76\x78\x02\x36\x55"


@pytest.fixture
def levels() -> Iterator[None]:
    """Restores the levels of the loggers a test sets."""
    names = ["", "vexa", "vexa.trace"]
    saved: Dict[str, int] = {n: logging.getLogger(n).level for n in names}
    yield
    for n, level in saved.items():
        logging.getLogger(n).setLevel(level)


def test_a_raised_error_is_logged_at_debug_only(caplog: pytest.LogCaptureFixture, levels: None) -> None:
    caplog.set_level(logging.DEBUG)
    with pytest.raises(vexa.CorruptError) as info:
        vexa.patch(b"basis", BAD_DELTA, io.BytesIO())
    assert [r for r in caplog.records if r.levelno > logging.DEBUG] == []
    lines = [r.getMessage() for r in caplog.records if r.name == "vexa"]
    assert lines == list(info.value.log_lines)
    assert lines[0] == "libvexa: ERROR: (vx_patch_s_run) bogus command 0x55"


def _trace_lines(caplog: pytest.LogCaptureFixture) -> List[str]:
    caplog.clear()
    vexa.SignatureJob().finish()
    return [r.getMessage() for r in caplog.records if r.name == "vexa.trace"]


@pytest.mark.parametrize(
    "root, vexa_level, trace, traced",
    [
        # A script's --verbose: the root logger at DEBUG.
        (logging.DEBUG, logging.NOTSET, logging.NOTSET, False),
        # The package's logger at DEBUG is still no request for the trace.
        (logging.WARNING, logging.DEBUG, logging.NOTSET, False),
        (logging.DEBUG, logging.DEBUG, logging.INFO, False),
        # Asked for by name.
        (logging.WARNING, logging.NOTSET, logging.DEBUG, True),
        (logging.DEBUG, logging.DEBUG, logging.DEBUG, True),
    ],
)
def test_the_trace_is_made_only_when_asked_for_by_name(
    caplog: pytest.LogCaptureFixture, levels: None, root: int, vexa_level: int, trace: int, traced: bool
) -> None:
    caplog.set_level(root)
    caplog.handler.setLevel(logging.DEBUG)  # sees what reaches the root, whatever its level
    logging.getLogger("vexa").setLevel(vexa_level)
    logging.getLogger("vexa.trace").setLevel(trace)
    lines = _trace_lines(caplog)
    assert ("libvexa: (vx_job_new) start signature job" in lines) is traced
    assert bool(lines) is traced
    logging.getLogger("vexa.trace").setLevel(logging.NOTSET)
    assert _trace_lines(caplog) == []


def test_nothing_on_stderr_by_default(tmp_path: "os.PathLike[str]") -> None:
    code = (
        "import io, logging, vexa\n"
        "logging.basicConfig(level=logging.DEBUG)\n"
        "try:\n"
        "    vexa.patch(b'basis', %r, io.BytesIO())\n"
        "except vexa.CorruptError as e:\n"
        "    print(e.log_line)\n" % BAD_DELTA
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    run = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path
    )
    assert run.returncode == 0
    assert run.stdout == "libvexa: ERROR: (vx_patch_s_run) bogus command 0x55\n"
    # A --verbose script sees the library's error lines at DEBUG, and no trace.
    assert "DEBUG:vexa:libvexa: ERROR: (vx_patch_s_run) bogus command 0x55" in run.stderr
    assert "ERROR:vexa" not in run.stderr and "vexa.trace" not in run.stderr
