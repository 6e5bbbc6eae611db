"""Errors of every subcommand: exit status 2, one line on standard error, no traceback; help
and version."""

import gzip

import kavrine
import pytest

from .support import run, run_process
from kavrine_cli import _plot


# ---------------------------------------------------------------------------------------------
# Errors: exit status 2, one line on standard error, no traceback


@pytest.fixture(scope="module")
def bad_inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("bad")
    (d / "empty.fa").write_bytes(b"")
    (d / "noheader.fa").write_bytes(b"ACGTACGT\n")
    (d / "latin1.fa").write_bytes(b">a\nACGT\n>b\xe9\nACGT\n")
    (d / "corrupt.fa.gz").write_bytes(gzip.compress(b">a\nACGT\n")[:-6])
    (d / "good.fa").write_bytes(b">a\nACGTACGTACGTACGTACGTACGT\n")
    (d / "tab\tname.fa").write_bytes(b">a\nACGT\n")
    (d / "emptyseq.fa").write_bytes(b">a\n>b\nACGT\n")
    return d


ERRORS = [
    (["dist", "missing.fa"], "missing.fa: cannot read: No such file or directory"),
    (["dist", "."], ".: cannot read: Is a directory"),
    (["dist", "empty.fa"], "empty.fa: no FASTA record"),
    (["dist", "good.fa", "noheader.fa"], "noheader.fa: no FASTA record"),
    (["dist", "latin1.fa"], "latin1.fa: line 3 is not UTF-8 text"),
    (["dist", "corrupt.fa.gz"], "corrupt.fa.gz: corrupt gzip data"),
    (["dist", "-k", "0", "good.fa"], "argument -k: k must be from 1 to 32, got 0"),
    (["dist", "-k", "33", "good.fa"], "argument -k: k must be from 1 to 32, got 33"),
    (["dist", "-k", "x", "good.fa"], "argument -k: k must be a whole number, got 'x'"),
    (["dist", "-s", "0", "good.fa"], "argument -s/--num-hashes: num-hashes must be at least 1, got 0"),
    (["dist", "--threads", "0", "good.fa"], "argument --threads: threads must be at least 1, got 0"),
    (["dist", "--format", "xml", "good.fa"], "argument --format: invalid choice: 'xml'"),
    (["dist", "--metric", "euclid", "good.fa"], "argument --metric: invalid choice: 'euclid'"),
    (["dist"], "the following arguments are required: FILE"),
    (["dist", "-", "-"], "'-' (standard input) can be given only once"),
    (["dist", "--plot", "heat.jpg", "good.fa"], "--plot heat.jpg: the file name must end in .png, .svg or .pdf"),
    (["dist", "--format", "phylip", "tab\tname.fa", "good.fa"], "which PHYLIP cannot hold"),
    (["dist", "-o", "no/such/dir/out.tsv", "good.fa"], "no/such/dir/out.tsv: cannot write: No such file or directory"),
    (["cluster", "good.fa"], "argument COMMAND: invalid choice: 'cluster'"),
    ([], "the following arguments are required: COMMAND"),
    (["tree", "empty.fa"], "empty.fa: no FASTA record"),
    (["align", "ACGT"], "the following arguments are required: TARGET"),
    (["align", "ACGT", "genome.fa"], "TARGET 'genome.fa': no such file, and not a sequence of letters"),
    (["align", "emptyseq.fa", "ACGT"], "emptyseq.fa: the first record has an empty sequence"),
    (["align", "--match", "2147483648", "A", "A"], "argument --match: match must be from -2147483648 to 2147483647"),
    (["profile", "empty.fa"], "empty.fa: no FASTA record"),
    (["profile", "-k", "40", "good.fa"], "argument -k: k must be from 1 to 32, got 40"),
    (["dist", "--bogus", "good.fa"], "unrecognized arguments: --bogus"),
]


@pytest.mark.parametrize("argv,message", ERRORS, ids=[" ".join(a) or "nothing" for a, _ in ERRORS])
def test_errors_are_one_line_and_exit_status_2(bad_inputs, argv, message):
    result = run_process(argv, cwd=bad_inputs)
    err = result.stderr.decode()
    assert result.returncode == 2, err
    assert err.count("\n") == 1 and err.endswith("\n"), err
    assert err.startswith("kavrine"), err
    assert ": error: " in err and message in err, err
    assert result.stdout == b""
    assert sorted(p.name for p in bad_inputs.iterdir()) == sorted(
        ["empty.fa", "noheader.fa", "latin1.fa", "corrupt.fa.gz", "good.fa", "tab\tname.fa", "emptyseq.fa"]
    )


def test_module_failures_become_one_line(capsysbinary, monkeypatch, tmp_path):
    path = tmp_path / "a.fa"
    path.write_bytes(b">a\nACGT\n")

    def no_memory(*args):
        raise MemoryError

    monkeypatch.setattr(kavrine, "mash_matrix", no_memory)
    status, out, err = run(["dist", str(path)], capsysbinary)
    assert (status, out) == (2, b"")
    assert err == b"kavrine dist: error: not enough memory for this input\n"


def test_missing_plot_packages_are_reported_before_any_work(capsysbinary, monkeypatch, tmp_path):
    real = _plot.importlib.util.find_spec
    monkeypatch.setattr(_plot.importlib.util, "find_spec", lambda name: None if name == "matplotlib" else real(name))
    status, out, err = run(["dist", "--plot", str(tmp_path / "h.png"), str(tmp_path / "missing.fa")], capsysbinary)
    assert (status, out) == (2, b"")
    assert err == (
        b"kavrine dist: error: --plot needs matplotlib and SciPy, which are not installed: "
        b"pip install 'kavrine[plot]'\n"
    )


def test_help_and_version_exit_0(capsysbinary):
    status, out, _ = run(["--version"], capsysbinary)
    assert (status, out) == (0, f"kavrine {kavrine.__version__}\n".encode())
    for command in ("dist", "tree", "align", "profile"):
        status, out, _ = run([command, "--help"], capsysbinary)
        assert status == 0 and out.startswith(f"usage: kavrine {command}".encode())
