"""Failures of `kavrine` as a new user and an adversary meet them: each is one line
`kavrine COMMAND: error: ...` and exit status 2 (argument errors of every subcommand included),
option ranges are checked before any work, memory running out is an error like any other, and
inputs the sketches cannot use are named on standard error."""

import errno
import gzip
import os
import random
import resource
import subprocess
import sys

import pytest

import kavrine_sketch as ks
from cli_helpers import COMMANDS, child_env, kavrine_argv, one_error_line, run, run_inline, wrapped
from helpers import random_dna, random_dna_bytes, uses_address_space_limit

from kavrine_cli import _plot, _signals


PROTEIN = (
    "MEEPQSDPSVEPPLSQETFSDLWKLLPENNVLSPLPSQAMDDLMLSPDDIEQWFTEDPGPDEAPRMPEAAPPVAPAPAAPTPAAPAPAPS"
    "WPLSSSVPSQKTYQGSYGFRLGFLHSGTAKSVTCTYSPALNKMFCQLAKTCPVQLWVDSTPPPGTRVRAMAIYKQSQHMTEVVRRCPHHE"
    "RCSDSDGLAPPQHLIRVEGNLRVEYLDDRNTFRHSVVVPYEPPEVGSDCTTIHYNYMCNSSCMGGMNRRPILTIITLEDSSGNLLGRNSF"
    "EVRVCACPGRDRRTEEENLRKKGEPHHELPPGSTKRALPNNT"
)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    rng = random.Random(12)
    genome = random_dna_bytes(rng, 20_000)
    (d / "good.fa").write_bytes(wrapped("good", genome))
    (d / "other.fa").write_bytes(wrapped("other", random_dna_bytes(rng, 20_000)))
    (d / "p1.faa").write_text(f">p1 protein\n{PROTEIN}\n")
    (d / "p2.faa").write_text(f">p2\n{PROTEIN[::-1]}\n")
    (d / "q.fa").write_bytes(">q\nACGTéACGTTTGA\n".encode())
    (d / "zero.fa").symlink_to("/dev/zero")
    ks.sketch(str(d / "good.fa"), k=16).save(d / "k16.ksk")
    ks.sketch(str(d / "good.fa")).save(d / "k21.ksk")
    mash_file = ks.sketch(str(d / "good.fa"), hash="murmur3").to_bytes("msh")
    (d / "cut.msh").write_bytes(mash_file[:len(mash_file) // 2])
    return d


ERRORS = [
    # Option ranges, checked before any module call (the module's own limits are wider or
    # reported as internal failures).
    (["dist", "-s", "18446744073709551616", "good.fa"],
     "argument -s/--num-hashes: num-hashes must be from 1 to 4294967296, got 18446744073709551616"),
    (["dist", "-s", "1152921504606846975", "good.fa"],
     "argument -s/--num-hashes: num-hashes must be from 1 to 4294967296, got 1152921504606846975"),
    (["dist", "--threads", "1000000", "good.fa"], "argument --threads: threads must be from 1 to 4096, got 1000000"),
    (["sketch", "--seed", "18446744073709551616", "-o", "x.ksk", "good.fa"],
     "argument --seed: seed must be from 0 to 18446744073709551615, got 18446744073709551616"),
    (["dist", "--hash", "murmur3", "--seed", "4294967296", "good.fa"],
     "--seed must be from 0 to 4294967295 with --hash murmur3, got 4294967296"),
    (["sketch", "-m", "0", "-o", "x.ksk", "good.fa"], "argument -m/--min-count: min-count must be from 1 to"),
    (["dist", "-k", "33", "good.fa"], "argument -k: k must be from 1 to 32, got 33"),
    (["align", "--match", "2147483647", "--query-seq", "AAAAAAAAAA", "--target-seq", "AAAAAAAAAA"],
     "alignment score out of 32-bit range: use smaller --match, --mismatch and --gap scores"),
    # align reads files; literal sequences need their options.
    (["align", "sequence", "reference"],
     "sequence: cannot read: No such file or directory"
     " (literal sequences are given with --query-seq and --target-seq)"),
    (["align", "good.fa"], "align needs a QUERY and a TARGET"),
    (["align", "--global", "q.fa", "--target-seq", "ACGTACGTTTGA"],
     "q.fa: record 'q' holds the non-ASCII letter 'é' at position 5; align compares ASCII letters only"),
    (["align", "--query-seq", "ACGé", "--target-seq", "ACGT"], "--query-seq: a sequence of letters A-Z is expected"),
    # Inputs that hold no DNA at all.
    (["dist", "p1.faa", "p2.faa"], "every input looks like protein (p1.faa, p2.faa): kavrine compares DNA sequences"),
    (["sketch", "-o", "p.ksk", "p1.faa"], "every input looks like protein (p1.faa): kavrine compares DNA sequences"),
    # Options that do not go together, and collections that do not either.
    (["dist", "--estimator", "containment", "--format", "phylip", "good.fa"],
     "containment distances are not symmetric; --format phylip needs a symmetric matrix"),
    (["dist", "--format", "mash", "good.fa"], "--format mash lists pairs: give --max-distance, --max-pvalue or --top"),
    (["dist", "--format", "npy", "--top", "2", "good.fa"], "--format npy is a dense matrix"),
    (["dist", "-k", "16", "k21.ksk"], "k21.ksk was sketched with k=21, but -k 16 was given"),
    (["dist", "k21.ksk", "k16.ksk"], "k16.ksk was sketched with other parameters than k21.ksk"),
    (["paste", "all.ksk", "k21.ksk", "k16.ksk"], "k16.ksk was sketched with other parameters than k21.ksk"),
    (["search", "good.fa", "other.fa"], "other.fa is not a collection saved by `kavrine sketch`"),
    (["sketch", "-o", "x.ksk", "k21.ksk"], "k21.ksk is a saved collection, not sequences"),
    (["info", "good.fa"], "good.fa: "),
    # Mash files: murmur3 sketches only; a damaged one is named.
    (["sketch", "--format", "msh", "-o", "x.msh", "good.fa"],
     "a Mash sketch file holds murmur3 sketches (Mash's hash); this collection uses hash='kavrine'"),
    (["paste", "--format", "msh", "x.msh", "k21.ksk"],
     "a Mash sketch file holds murmur3 sketches (Mash's hash); this collection uses hash='kavrine'"),
    (["info", "cut.msh"], "cut.msh: truncated: segment 0 ends at byte"),
    (["dist", "cut.msh", "good.fa"], "cut.msh: truncated: segment 0 ends at byte"),
    (["sketch", "--format", "sig", "-o", "x.sig", "good.fa"],
     "sourmash signatures hold MurmurHash3 sketches, and these use hash='kavrine'"),
    (["sketch", "--format", "sig", "--hash", "murmur3", "-k", "16", "-o", "x.sig", "good.fa"],
     "k=16: sourmash keeps the full 64-bit hash of every k-mer"),
    (["pairs", "k21.ksk", "k21.ksk", "k21.ksk", "--workers", "1", "-o", "hits"],
     "pairs takes one collection (its pairs) or two (queries, then references)"),
]


@pytest.mark.parametrize("argv, message", ERRORS, ids=[" ".join(a)[:60] for a, _ in ERRORS])
def test_errors_are_one_line(files, argv, message):
    before = sorted(os.listdir(files))
    result = run(*argv, cwd=files)
    assert one_error_line(result, argv[0]).startswith(message)
    assert sorted(os.listdir(files)) == before


VALID = {
    "sketch": ["-o", "x.ksk", "good.fa"], "dist": ["good.fa"], "tree": ["good.fa"], "info": ["k21.ksk"],
    "paste": ["x.ksk", "k21.ksk"], "search": ["good.fa", "k21.ksk"], "screen": ["k21.ksk", "good.fa"],
    "pairs": ["k21.ksk", "--workers", "1", "-o", "hits"], "align": ["good.fa", "other.fa"],
    "profile": ["good.fa"],
}


@pytest.mark.slow
@pytest.mark.parametrize("command", COMMANDS)
def test_argument_errors_name_the_subcommand(files, command):
    # `kavrine dist --wrong demo.fa` said "kavrine: error: ..."; an option before the subcommand
    # is reported with its name too.
    for argv in ([command, "--wrong", *VALID[command]], ["--wrong", command, *VALID[command]]):
        result = run(*argv, cwd=files)
        assert one_error_line(result, command) == "unrecognized arguments: --wrong"
    result = run(command, cwd=files)
    assert one_error_line(result, command)  # what is missing, as one line


def test_top_level_errors_without_a_subcommand(files):
    result = run("cluster", "good.fa", cwd=files)
    err = result.stderr.decode()
    assert result.returncode == 2 and err.count("\n") == 1
    assert err.startswith("kavrine: error: argument COMMAND: invalid choice: 'cluster'")


# ---------------------------------------------------------------------------------------------
# Memory


@pytest.mark.slow
@uses_address_space_limit
@pytest.mark.parametrize("argv, command, message", [
    (["dist", "zero.fa", "good.fa"], "dist", "zero.fa: not FASTA or FASTQ: the text starts with byte 0x00 at line 1"),
    (["profile", "zero.fa"], "profile", "not enough memory for this input"),
    (["align", "zero.fa", "--target-seq", "ACGT"], "align", "not enough memory for this input"),
], ids=["dist", "profile", "align"])
def test_an_endless_input_under_a_memory_limit_is_one_line(files, argv, command, message):
    # An input that is a link to /dev/zero, under a 1.5 GB address-space limit.
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1500 << 20, 1500 << 20))

    result = subprocess.run(kavrine_argv(*argv), cwd=files, env=child_env(), capture_output=True,
                            timeout=300, check=False, preexec_fn=limit)
    assert one_error_line(result, command).startswith(message)


def _no_memory(*args, **kwargs):
    raise MemoryError


@pytest.mark.parametrize("stage, target, message", [
    ("reading", "kavrine_sketch.sketch", "not enough memory for this input"),
    ("comparing", "kavrine_sketch.distances", "not enough memory for a 2x2 matrix (0.0 MB): "
     "--max-distance, --max-pvalue or --top keep only some pairs"),
    ("formatting", "kavrine_cli._formats.write_delimited", "not enough memory for this input"),
], ids=lambda v: v if v in ("reading", "comparing", "formatting") else "")
def test_memory_running_out_anywhere_is_one_line(files, capsysbinary, monkeypatch, stage, target, message):
    module, name = target.rsplit(".", 1)
    monkeypatch.setattr(sys.modules[module], name, _no_memory)
    status, out, err = run_inline(["dist", files / "good.fa", files / "other.fa"], capsysbinary)
    assert (status, out) == (2, b"")
    assert err == f"kavrine dist: error: {message}\n".encode()


# kavrine's internal failure, as the `kavrine` module makes it: a BaseException it does not export.
InternalFailure = type("InternalFailure", (BaseException,), {"__module__": "kavrine"})


@pytest.mark.parametrize("failure, status, line", [
    (lambda: ks.InternalError("a broken rule"), 2, "error: internal failure in kavrine: a broken rule"),
    (lambda: InternalFailure("a broken rule"), 2, "error: internal failure in kavrine: a broken rule"),
    (lambda: ks.InputError("x.fa: not FASTA or FASTQ"), 2, "error: x.fa: not FASTA or FASTQ"),
    (lambda: ks.ParameterError("estimator must be one of ..."), 2, "error: estimator must be one of ..."),
    (lambda: ks.FileError(errno.EACCES, "Permission denied", "x.fa"), 2, "error: x.fa: cannot read: Permission denied"),
    (lambda: KeyboardInterrupt(), 130, "interrupted"),
    (lambda: _signals.Terminated(), 143, "terminated"),
], ids=["internal-error", "module-internal-failure", "input", "parameter", "file", "ctrl-c", "sigterm"])
def test_every_failure_of_a_call_is_one_line(files, capsysbinary, monkeypatch, failure, status, line):
    # The failure leaves the comparison's helper thread and reaches the one translator.
    def failing(*args, **kwargs):
        raise failure()

    monkeypatch.setattr(ks, "distances", failing)
    got, out, err = run_inline(["dist", files / "good.fa"], capsysbinary)
    assert (got, out, err) == (status, b"", f"kavrine dist: {line}\n".encode())


def test_a_bug_keeps_its_traceback(files, capsysbinary, monkeypatch):
    # Not a failure to report: it goes on to the interpreter, with its traceback.
    def failing(*args, **kwargs):
        raise ZeroDivisionError("a bug")

    monkeypatch.setattr(ks, "distances", failing)
    with pytest.raises(ZeroDivisionError, match="a bug"):
        run_inline(["dist", files / "good.fa"], capsysbinary)


# ---------------------------------------------------------------------------------------------
# Inputs that give no k-mer are named; FASTQ is read


@pytest.mark.parametrize("name, text, per_record, warning", [
    ("mixed.faa", f">prot\n{PROTEIN}\n", False, "mixed.faa: looks like protein; DNA k-mers only are sketched"),
    ("short.fa", ">tiny\nACGTACGT\n", False, "short.fa: no k-mer of length 21"),
    ("records.fa", ">long\n" + "ACGTTGCAAGT" * 10 + "\n>tiny\nACGT\n", True,
     "records.fa: record 'tiny': no k-mer of length 21"),
    ("cr.fa", ">a\rACGTACGTACGTACGTACGTACGTACGT\rACGT\r", False, "cr.fa: no k-mer of length 21"),
], ids=["protein", "shorter-than-k", "short-record", "cr-line-ends"])
def test_sketches_without_kmers_are_named_on_standard_error(files, tmp_path, name, text, per_record, warning):
    (tmp_path / name).write_text(text)
    result = run("dist", *(["--per-record"] if per_record else []), name, files / "good.fa", cwd=tmp_path)
    assert result.returncode == 0
    assert result.stderr.decode() == f"kavrine dist: warning: {warning}" + result.stderr.decode().split(warning, 1)[1]
    assert result.stderr.decode().count("\n") == 1
    assert result.stdout.startswith(b"\t")


def test_fastq_is_read(tmp_path, files):
    rng = random.Random(4)
    reads = [random_dna(rng, 150) for _ in range(200)]
    (tmp_path / "reads.fq").write_text("".join(f"@r{i}\n{s}\n+\n{'I' * len(s)}\n" for i, s in enumerate(reads)))
    (tmp_path / "reads.fa").write_text("".join(f">r{i}\n{s}\n" for i, s in enumerate(reads)))
    (tmp_path / "reads.fq.gz").write_bytes(gzip.compress((tmp_path / "reads.fq").read_bytes()))
    result = run("dist", "--format", "phylip", "reads.fq", "reads.fa", "reads.fq.gz", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == b"\t3\nreads.fq\nreads.fa\t0.0\nreads.fq.gz\t0.0\t0.0\n"


# ---------------------------------------------------------------------------------------------
# dist, tree, align and profile on bad files and options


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


BAD_INPUT_ERRORS = [
    (["dist", "missing.fa"], "missing.fa: cannot read: No such file or directory"),
    (["profile", "."], ".: cannot read: Is a directory"),  # dist takes a folder's files
    (["dist", "empty.fa"], "empty.fa: no FASTA or FASTQ record"),
    (["dist", "good.fa", "noheader.fa"], "noheader.fa: not FASTA or FASTQ"),
    (["profile", "latin1.fa"], "latin1.fa: reading FASTA sequence: stream did not contain valid UTF-8"),
    (["dist", "corrupt.fa.gz"], "corrupt.fa.gz: the gzip data ends early"),
    (["dist", "-k", "0", "good.fa"], "argument -k: k must be from 1 to 32, got 0"),
    (["dist", "-k", "33", "good.fa"], "argument -k: k must be from 1 to 32, got 33"),
    (["dist", "-k", "x", "good.fa"], "argument -k: k must be a whole number, got 'x'"),
    (["dist", "-s", "0", "good.fa"], "argument -s/--num-hashes: num-hashes must be from 1 to 4294967296, got 0"),
    (["dist", "--threads", "0", "good.fa"], "argument --threads: threads must be from 1 to 4096, got 0"),
    (["dist", "--format", "xml", "good.fa"], "argument --format: invalid choice: 'xml'"),
    (["dist", "--metric", "euclid", "good.fa"], "argument --metric: invalid choice: 'euclid'"),
    (["dist"], "the following arguments are required: INPUT"),
    (["dist", "-", "-"], "'-' (standard input) can be given only once"),
    (["dist", "--plot", "heat.jpg", "good.fa"], "--plot heat.jpg: the file name must end in .png, .svg or .pdf"),
    (["dist", "--format", "phylip", "tab\tname.fa", "good.fa"], "which PHYLIP cannot hold"),
    (["dist", "-o", "no/such/dir/out.tsv", "good.fa"], "no/such/dir/out.tsv: cannot write: No such file or directory"),
    (["cluster", "good.fa"], "argument COMMAND: invalid choice: 'cluster'"),
    ([], "the following arguments are required: COMMAND"),
    (["tree", "empty.fa"], "empty.fa: no FASTA or FASTQ record"),
    (["align", "good.fa"], "align needs a QUERY and a TARGET"),
    (["align", "ACGT", "genome.fa"], "ACGT: cannot read: No such file or directory"),
    (["align", "emptyseq.fa", "--target-seq", "ACGT"], "emptyseq.fa: the first record has an empty sequence"),
    (["align", "--match", "2147483648", "A", "A"], "argument --match: match must be from -2147483648 to 2147483647"),
    (["profile", "empty.fa"], "empty.fa: no FASTA record"),
    (["profile", "-k", "40", "good.fa"], "argument -k: k must be from 1 to 32, got 40"),
    (["dist", "--bogus", "good.fa"], "unrecognized arguments: --bogus"),
]


@pytest.mark.parametrize("argv,message", BAD_INPUT_ERRORS, ids=[" ".join(a) or "nothing" for a, _ in BAD_INPUT_ERRORS])
def test_errors_are_one_line_and_exit_status_2(bad_inputs, argv, message):
    result = run(*argv, cwd=bad_inputs)
    err = result.stderr.decode()
    assert result.returncode == 2, err
    assert err.count("\n") == 1 and err.endswith("\n"), err
    # Every error of a subcommand carries its name, argument errors included.
    command = argv[0] if argv and argv[0] in ("dist", "tree", "align", "profile") else None
    assert err.startswith(f"kavrine {command}: error: " if command else "kavrine: error: "), err
    assert message in err, err
    assert result.stdout == b""
    assert sorted(p.name for p in bad_inputs.iterdir()) == sorted(
        ["empty.fa", "noheader.fa", "latin1.fa", "corrupt.fa.gz", "good.fa", "tab\tname.fa", "emptyseq.fa"]
    )


def test_module_failures_become_one_line(capsysbinary, monkeypatch, tmp_path):
    path = tmp_path / "a.fa"
    path.write_bytes(b">a\n" + b"ACGTTGCA" * 10 + b"\n")

    def no_memory(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(ks, "distances", no_memory)
    status, out, err = run_inline(["dist", str(path)], capsysbinary)
    assert (status, out) == (2, b"")
    assert err == (b"kavrine dist: error: not enough memory for a 1x1 matrix (0.0 MB): "
                   b"--max-distance, --max-pvalue or --top keep only some pairs\n")


def test_missing_plot_packages_are_reported_before_any_work(capsysbinary, monkeypatch, tmp_path):
    real = _plot.importlib.util.find_spec
    monkeypatch.setattr(_plot.importlib.util, "find_spec", lambda name: None if name == "matplotlib" else real(name))
    argv = ["dist", "--plot", str(tmp_path / "h.png"), str(tmp_path / "missing.fa")]
    status, out, err = run_inline(argv, capsysbinary)
    assert (status, out) == (2, b"")
    assert err == (
        b"kavrine dist: error: --plot needs matplotlib and SciPy, which are not installed: "
        b"pip install 'kavrine[plot]'\n"
    )
