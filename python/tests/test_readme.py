"""Every example of python/README.md runs and prints what its comments say;
the examples, the tests and the package pass mypy --strict.

Each ```python block is a whole program, run as a script in a directory
of its own (so that worker processes can import what it defines); a
`print(...)  # text` line must print `text`, or a line starting with it
when the text ends with "...".
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "README.md")
BUILD = os.environ.get("VX_BUILD_DIR")


def _examples() -> List[str]:
    with open(README, encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M)


def _needs(code: str) -> None:
    if "from distributed import" in code:
        pytest.importorskip("distributed")


def _env() -> "dict[str, str]":
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def test_the_guide_has_its_examples() -> None:
    codes = _examples()
    assert len(codes) >= 5
    assert any("ProcessPoolExecutor" in c for c in codes)
    assert any("LocalCluster(" in c and "n_workers=2" in c for c in codes)


@pytest.mark.parametrize("index", range(len(_examples())))
def test_readme_example(tmp_path: Path, index: int) -> None:
    code = _examples()[index]
    _needs(code)
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    work = tmp_path / "work"  # the example's own directory, which it may list
    work.mkdir()
    run = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, cwd=work, env=_env(),
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    printed = run.stdout.splitlines()
    prints = [line for line in code.splitlines() if line.lstrip().startswith("print(")]
    assert len(printed) == len(prints), run.stdout
    for line, got in zip(prints, printed):
        if "  # " in line:
            want = line.split("  # ", 1)[1]
            if want.endswith("..."):
                assert got.startswith(want[:-3])
            else:
                assert got == want


def test_package_examples_and_tests_pass_mypy_strict(tmp_path: Path) -> None:
    # The instrumented tree runs the interpreter under the sanitizers'
    # runtimes; the check is the same there, so it runs once.
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("type checks run in the uninstrumented tree")
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("no mypy (Debian's mypy package)")
    files = []
    for i, code in enumerate(_examples()):
        path = tmp_path / f"readme_example_{i}.py"
        path.write_text(code, encoding="utf-8")
        files.append(str(path))
    import vexa

    here = os.path.dirname(os.path.abspath(__file__))
    files += sorted(os.path.join(here, n) for n in os.listdir(here) if n.endswith(".py"))
    files.append(os.path.dirname(os.path.abspath(vexa.__file__)))  # the package, with its stub

    env = _env()
    env["MYPYPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(vexa.__file__)))
    run = subprocess.run(
        [mypy, "--strict", "--cache-dir", str(tmp_path / "cache"), *files],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
