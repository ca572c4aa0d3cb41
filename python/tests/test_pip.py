"""`pip install --no-build-isolation ./python` builds a working package.

It compiles the library again (some 15 seconds); VEXA_SKIP_PIP=1 skips it.
The build runs in a copy of the sources, because pip builds in the source
directory and other builds may be running in this one.
"""

from typing import Any
from pathlib import Path
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

pytestmark = [
    pytest.mark.skipif(os.environ.get("VEXA_SKIP_PIP") == "1", reason="VEXA_SKIP_PIP=1"),
    pytest.mark.skipif(
        not all(importlib.util.find_spec(m) for m in ("pip", "setuptools", "wheel", "pybind11")),
        reason="needs pip, setuptools, wheel and pybind11 (python3-pip, python3-setuptools, "
        "python3-wheel, python3-pybind11)",
    ),
    pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, "src")), reason="no source tree"),
]


def _copy_sources(dest: Any) -> Any:
    ignore = shutil.ignore_patterns("build", "*.egg-info", "__pycache__", ".pytest_cache", "tests")
    shutil.copytree(os.path.join(ROOT, "python"), dest / "python", ignore=ignore)
    for d in ("src", "include"):
        shutil.copytree(os.path.join(ROOT, d), dest / d)
    shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), dest)
    return dest / "python"


def test_pip_install_into_a_directory(tmp_path: Path) -> None:
    package = _copy_sources(tmp_path / "tree")
    target = tmp_path / "site"
    run = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
         "--disable-pip-version-check",
         "--target", str(target), str(package)],
        capture_output=True, text=True, check=False,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert {"py.typed", "_vexa.pyi", "__init__.py"} <= set(os.listdir(target / "vexa"))
    code = (
        "import io, vexa\n"
        "old = bytes(range(256)) * 100\n"
        "sig, d, out = io.BytesIO(), io.BytesIO(), io.BytesIO()\n"
        "vexa.signature(old, sig)\n"
        "vexa.delta(sig.getvalue(), old + b'x', d)\n"
        "vexa.patch(old, d.getvalue(), out)\n"
        "assert out.getvalue() == old + b'x'\n"
        "print(vexa.__file__)\n"
    )
    env = dict(os.environ, PYTHONPATH=str(target))
    check = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           env=env, cwd=tmp_path, check=False)
    assert check.returncode == 0, check.stderr
    assert check.stdout.startswith(str(target))
