"""The program as a whole: version and help. (That the installed wheel's console script points at
kavrine_cli:main is checked with the rest of the wheel in test_packaging.py.)"""

import kavrine

from cli_helpers import run_inline


def test_help_and_version_exit_0(capsysbinary):
    status, out, _ = run_inline(["--version"], capsysbinary)
    assert (status, out) == (0, f"kavrine {kavrine.__version__}\n".encode())
    for command in ("dist", "tree", "align", "profile"):
        status, out, _ = run_inline([command, "--help"], capsysbinary)
        assert status == 0 and out.startswith(f"usage: kavrine {command}".encode())
