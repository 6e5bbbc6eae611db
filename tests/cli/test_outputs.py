"""Output files: written whole or not at all, nothing left behind, the mode kept."""

import os
import stat
from pathlib import Path

import pytest

from .support import parse_delimited, run
from kavrine_cli import _outputs
from kavrine_cli._errors import CliError


# ---------------------------------------------------------------------------------------------
# Output files


def test_output_file_is_complete_and_nothing_else_is_left(genomes, tmp_path, capsysbinary):
    files, _ = genomes
    target = tmp_path / "out.tsv"
    status, out, _ = run(["dist", "-o", str(target), *files], capsysbinary)
    assert (status, out) == (0, b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.tsv"]
    labels, rows = parse_delimited(target.read_bytes(), "\t")
    assert labels == files and len(rows) == 4
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~mask


def test_failed_run_leaves_an_existing_output_untouched(genomes, tmp_path, capsysbinary):
    files, _ = genomes
    target = tmp_path / "out.tsv"
    target.write_bytes(b"previous\n")
    status, _, err = run(["dist", "-o", str(target), files[0], str(tmp_path / "missing.fa")], capsysbinary)
    assert status == 2 and b"missing.fa" in err
    assert target.read_bytes() == b"previous\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.tsv"]


@pytest.mark.parametrize("failure", [OSError(28, "No space left on device"), KeyboardInterrupt()], ids=["disk-full", "interrupt"])
def test_interrupted_write_removes_the_partial_file(tmp_path, failure):
    target = tmp_path / "out.bin"

    def write(temporary):
        Path(temporary).write_bytes(b"half of it")
        raise failure

    with pytest.raises(type(failure) if isinstance(failure, KeyboardInterrupt) else CliError):
        _outputs.write_atomically(str(target), write)
    assert list(tmp_path.iterdir()) == []


def test_rewritten_output_keeps_its_mode(genomes, tmp_path, capsysbinary):
    files, _ = genomes
    target = tmp_path / "out.tsv"
    target.write_bytes(b"old")
    target.chmod(0o640)
    assert run(["dist", "-o", str(target), *files[:2]], capsysbinary)[0] == 0
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_bytes().startswith(b"\t")
