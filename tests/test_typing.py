"""The README's Python examples: kept verbatim in examples/readme_examples.py (which CI type-checks
with mypy --strict against the module's stubs), and they run."""

import re
import runpy
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def readme_blocks():
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.DOTALL)


def test_examples_file_holds_exactly_the_readme_examples():
    blocks = readme_blocks()
    assert blocks, "README.md shows no Python example"
    text = (ROOT / "examples" / "readme_examples.py").read_text(encoding="utf-8")
    docstring, body = text.split("\n", 1)
    assert docstring.startswith('"""') and docstring.endswith('"""')
    assert body == "\n\n".join(block.rstrip("\n") for block in blocks) + "\n"


def test_readme_examples_run(capsys):
    pytest.importorskip("numpy", reason="the README's examples call to_numpy()")
    runpy.run_path(str(ROOT / "examples" / "readme_examples.py"), run_name="__main__")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "DistanceMatrix(n=3)"
    assert out[1] == "['a', 'b', 'c']"
