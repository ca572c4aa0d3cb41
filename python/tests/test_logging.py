"""The library's lines reach the `vexa` logger, and only that."""

import io
import logging
import os
import subprocess
import sys

import vexa

BAD_DELTA = b"\x76\x78\x02\x36\x55"


def test_errors_reach_the_logger_at_error_level(caplog):
    caplog.set_level(logging.INFO, logger="vexa")
    try:
        vexa.patch(b"basis", BAD_DELTA, io.BytesIO())
    except vexa.CorruptError:
        pass
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert records == [
        ("vexa", logging.ERROR, "libvexa: ERROR: (vx_patch_s_run) bogus command 0x55"),
        ("vexa", logging.ERROR, "libvexa: ERROR: (vx_job_complete) patch job failed: stream corrupt"),
    ]


def test_debug_trace_follows_the_logger_level(caplog):
    logger = logging.getLogger("vexa")
    caplog.set_level(logging.DEBUG, logger="vexa")
    vexa.SignatureJob().finish()
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert "libvexa: (vx_job_new) start signature job" in debug
    caplog.clear()
    logger.setLevel(logging.INFO)
    vexa.SignatureJob().finish()
    assert caplog.records == []


def test_nothing_on_stderr_by_default(tmp_path):
    code = (
        "import io, vexa\n"
        "try:\n"
        "    vexa.patch(b'basis', %r, io.BytesIO())\n"
        "except vexa.CorruptError as e:\n"
        "    print(e.log_line)\n" % BAD_DELTA
    )
    run = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=_env(), cwd=tmp_path
    )
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == "libvexa: ERROR: (vx_patch_s_run) bogus command 0x55\n"


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env
