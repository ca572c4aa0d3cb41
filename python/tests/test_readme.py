"""The README's example runs, and prints what its comments say."""

import contextlib
import io
import os
import re

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def _example():
    if not os.path.exists(README):
        pytest.skip("no README.md beside the package")
    with open(README, encoding="utf-8") as f:
        text = f.read()
    if "\n## Python: the vexa package\n" not in text:
        pytest.skip("the Python guide has left README.md for python/README.md")
    section = text.split("\n## Python: the vexa package\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_example(tmp_path, monkeypatch):
    code = _example()
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {})
    printed = out.getvalue().splitlines()
    prints = [line for line in code.splitlines() if line.lstrip().startswith("print(")]
    assert len(printed) == len(prints)
    for line, got in zip(prints, printed):
        if "  # " in line:
            want = line.split("  # ", 1)[1]
            if want.endswith("..."):
                assert got.startswith(want[:-3])
            else:
                assert got == want
