"""The program as a whole: version and help. (That the installed wheel's console script points at
kavrine_cli:main is checked with the rest of the wheel in test_packaging.py.)"""

import os
import subprocess

import kavrine
import kavrine_sketch as ks

from cli_helpers import child_env, kavrine_argv, run_inline


def test_help_and_version_exit_0(capsysbinary):
    status, out, _ = run_inline(["--version"], capsysbinary)
    assert (status, out) == (0, f"kavrine {kavrine.__version__}\n".encode())
    assert ks.__version__ == kavrine.__version__  # one version, pyproject.toml's
    for command in ("dist", "tree", "align", "profile"):
        status, out, _ = run_inline([command, "--help"], capsysbinary)
        assert status == 0 and out.startswith(f"usage: kavrine {command}".encode())


def test_a_broken_installation_is_one_line(tmp_path):
    # A kavrine_sketch that cannot be imported, found before the real one.
    (tmp_path / "kavrine_sketch").mkdir()
    (tmp_path / "kavrine_sketch" / "__init__.py").write_text("raise ImportError('broken on purpose')\n")
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    result = subprocess.run(kavrine_argv("dist", "x.fa"), env=env, capture_output=True, timeout=60,
                            check=False)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, b"", b"kavrine: error: the kavrine packages cannot be imported (broken on purpose)\n")
