"""The `kavrine` command line: formats against the module's own results, compressed inputs,
standard input, trees against a plain UPGMA, alignment blocks, errors and safe output files.

Commands run in-process through kavrine_cli.main(argv) where the result is compared with the module
(same process, so the same hash keys and bit-identical values), and as a subprocess where the exit
status and standard error are what is checked.
"""

import ast
import bz2
import csv
import gzip
import io
import json
import lzma
import math
import os
import random
import stat
import struct
import subprocess
import sys
from pathlib import Path

import kavrine
import kavrine_sketch as ks
import numpy
import pytest
from helpers import fasta, random_dna

from cli_helpers import kavrine_cli  # puts the command line on the path after the installed packages
from kavrine_cli import _formats, _inputs, _outputs, _plot, _progress, _tree
from kavrine_cli._errors import CliError

# ---------------------------------------------------------------------------------------------
# Builders


def mutate(rng, seq, rate):
    return "".join(rng.choice("ACGT".replace(c, "")) if rng.random() < rate else c for c in seq)


def genome_records(rng, base, rate, records=3):
    """A genome as `records` contigs: a mutated copy of `base` cut into pieces."""
    seq = mutate(rng, base, rate)
    cut = len(seq) // records
    return [seq[i * cut:(i + 1) * cut] if i < records - 1 else seq[i * cut:] for i in range(records)]


def wrapped_fasta(records, width=70, newline="\n", lower=False):
    """FASTA text with sequence lines of `width` letters (a multi-line layout)."""
    out = []
    for header, seq in records:
        out.append(">" + header)
        seq = seq.lower() if lower else seq
        out.extend(seq[i:i + width] for i in range(0, len(seq), width))
    return (newline.join(out) + newline).encode()


@pytest.fixture(scope="module")
def genomes(tmp_path_factory):
    """Four genome files (two close pairs), each of three records in different layouts, with
    the sequences of their records."""
    rng = random.Random(7)
    directory = tmp_path_factory.mktemp("genomes")
    base_a = random_dna(rng, 6000)
    base_b = random_dna(rng, 6000)
    layouts = [{}, {"width": 60, "lower": True}, {"newline": "\r\n"}, {"width": 1000}]
    files, contigs = [], []
    for index, (base, rate) in enumerate([(base_a, 0.01), (base_a, 0.03), (base_b, 0.01), (base_b, 0.05)]):
        records = genome_records(rng, base, rate)
        path = directory / f"genome{index}.fa"
        body = wrapped_fasta([(f"g{index}c{r} contig {r}", s) for r, s in enumerate(records)], **layouts[index])
        path.write_bytes(body)
        files.append(str(path))
        contigs.append(records)
    return files, contigs


def run(argv, capsysbinary):
    status = kavrine_cli.main(argv)
    out, err = capsysbinary.readouterr()
    return status, out, err


def run_process(args, stdin=None, cwd=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    return subprocess.run(
        [sys.executable, "-m", "kavrine_cli", *args],
        input=stdin, capture_output=True, env=env, cwd=cwd, timeout=120, check=False,
    )


def expected_per_file(contigs, metric, k=21, num_hashes=1024):
    """kavrine_sketch's matrix of the genomes (seed 42), one sketch per genome from its contigs
    joined by N (built here, not read from the files)."""
    texts = [fasta([(str(i), "N".join(records))]) for i, records in enumerate(contigs)]
    return ks.distances(ks.sketch(texts, k=k, num_hashes=num_hashes), estimator=metric)


def full_from_condensed(n, data):
    rows = [[0.0] * n for _ in range(n)]
    it = iter(data)
    for i in range(n):
        for j in range(i + 1, n):
            rows[i][j] = rows[j][i] = next(it)
    return rows


# ---------------------------------------------------------------------------------------------
# Parsers of each output format, written from the formats' definitions


def parse_delimited(payload, delimiter):
    rows = list(csv.reader(io.StringIO(payload.decode()), delimiter=delimiter))
    assert rows[0][0] == ""
    labels = rows[0][1:]
    assert [r[0] for r in rows[1:]] == labels
    return labels, [[float(v) for v in r[1:]] for r in rows[1:]]


def parse_phylip(payload):
    lines = payload.decode().split("\n")
    assert lines[-1] == ""
    assert lines[0].startswith("\t")
    n = int(lines[0][1:])
    assert len(lines) == n + 2
    labels, rows = [], [[0.0] * n for _ in range(n)]
    for i, line in enumerate(lines[1:-1]):
        fields = line.split("\t")
        assert len(fields) == i + 1
        labels.append(fields[0])
        for j, value in enumerate(fields[1:]):
            rows[i][j] = rows[j][i] = float(value)
    return labels, rows


def parse_json(payload):
    doc = json.loads(payload)
    assert list(doc) == ["labels", "matrix"]
    return doc["labels"], full_from_condensed(doc["matrix"]["n"], doc["matrix"]["data"])


def parse_npy(payload):
    """Reads a version 1.0 .npy file by its published layout (no NumPy)."""
    assert payload[:8] == b"\x93NUMPY\x01\x00"
    (length,) = struct.unpack("<H", payload[8:10])
    assert (10 + length) % 64 == 0
    header = ast.literal_eval(payload[10:10 + length].decode("latin-1"))
    assert header["descr"] == "<f8" and header["fortran_order"] is False
    n, m = header["shape"]
    body = payload[10 + length:]
    assert len(body) == 8 * n * m
    values = struct.unpack(f"<{n * m}d", body)
    return None, [list(values[i * m:(i + 1) * m]) for i in range(n)]


PARSERS = {
    "tsv": lambda p: parse_delimited(p, "\t"),
    "csv": lambda p: parse_delimited(p, ","),
    "phylip": parse_phylip,
    "json": parse_json,
    "npy": parse_npy,
}


# ---------------------------------------------------------------------------------------------
# dist


@pytest.mark.parametrize("metric", ["mash", "jaccard"])
@pytest.mark.parametrize("fmt", sorted(PARSERS))
def test_dist_per_file_equals_module_on_joined_records(genomes, capsysbinary, fmt, metric):
    files, contigs = genomes
    status, out, err = run(["dist", "--metric", metric, "--format", fmt, *files], capsysbinary)
    assert (status, err) == (0, b"")
    labels, rows = PARSERS[fmt](out)
    assert labels in (None, files)
    assert rows == expected_per_file(contigs, metric).tolist()


@pytest.mark.parametrize("fmt", sorted(PARSERS))
def test_dist_per_record_equals_module_on_the_concatenated_files(genomes, capsysbinary, fmt):
    files, _ = genomes
    status, out, _ = run(["dist", "--per-record", "-k", "15", "-s", "300", "--format", fmt, *files], capsysbinary)
    assert status == 0
    text = b"".join(Path(f).read_bytes() for f in files)
    expected = ks.sketch(text, k=15, num_hashes=300, per_record=True)
    labels, rows = PARSERS[fmt](out)
    assert labels in (None, expected.names)
    assert rows == ks.distances(expected).tolist()
    assert len(rows) == 12


def test_dist_json_holds_the_labels_and_the_upper_triangle(genomes, capsysbinary):
    files, contigs = genomes
    _, out, _ = run(["dist", "--format", "json", "--metric", "jaccard", *files], capsysbinary)
    expected = expected_per_file(contigs, "jaccard")
    assert out.endswith(b"\n") and out.count(b"\n") == 1
    doc = json.loads(out)
    assert doc["labels"] == files
    assert doc["matrix"] == {"n": 4, "data": expected[numpy.triu_indices(4, 1)].tolist()}


def test_npy_file_loads_in_numpy(genomes, tmp_path, capsysbinary):
    numpy = pytest.importorskip("numpy", reason="NumPy is needed to load .npy files")
    files, contigs = genomes
    target = tmp_path / "m.npy"
    assert run(["dist", "--format", "npy", "-o", str(target), *files], capsysbinary)[0] == 0
    loaded = numpy.load(target)
    assert loaded.dtype == numpy.float64 and loaded.flags.c_contiguous
    assert numpy.array_equal(loaded, expected_per_file(contigs, "mash"))


@pytest.mark.parametrize("shape", [(0, 0), (1, 1), (3, 3), (1000, 1000), (7,), (2, 3, 4)])
def test_npy_header_matches_numpy(shape):
    numpy = pytest.importorskip("numpy", reason="NumPy is the reference for the .npy layout")
    data = numpy.zeros(shape, dtype="<f8")
    out = io.BytesIO()
    numpy.lib.format.write_array(out, data, version=(1, 0))
    assert _formats.npy_header(shape) == out.getvalue()[: len(out.getvalue()) - data.nbytes]


@pytest.mark.parametrize(
    "labels",
    [["a,b", 'quote"d', "plain"], ["tab\there", "x", "new\nline"], ["é", "ü", "ø"]],
    ids=["comma-quote", "tab-newline", "non-ascii"],
)
@pytest.mark.parametrize("fmt", ["tsv", "csv"])
def test_delimited_formats_quote_any_label(labels, fmt):
    matrix = _formats.Matrix(labels, numpy.array(full_from_condensed(3, [0.5, 0.25, 1e-7])))
    parsed_labels, rows = PARSERS[fmt](formatted(matrix, fmt))
    assert parsed_labels == labels
    assert rows == full_from_condensed(3, [0.5, 0.25, 1e-7])


def formatted(matrix, fmt):
    out = io.BytesIO()
    _formats.DENSE_WRITERS[fmt](matrix, out)
    return out.getvalue()


def test_matrix_condensed_is_the_upper_triangle_row_by_row():
    rng = random.Random(3)
    for n in range(9):
        data = [rng.random() for _ in range(n * (n - 1) // 2)]
        matrix = _formats.Matrix([str(i) for i in range(n)], numpy.array(full_from_condensed(n, data)).reshape(n, n))
        assert matrix.condensed().tolist() == data


def test_phylip_layout_matches_mash_triangle():
    matrix = _formats.Matrix(["a", "b", "c"], numpy.array(full_from_condensed(3, [0.25, 0.5, 1.0])))
    assert formatted(matrix, "phylip") == b"\t3\na\nb\t0.25\nc\t0.5\t1.0\n"


@pytest.mark.parametrize("kind", ["plain", "gzip", "bzip2", "xz", "gzip-misnamed"])
def test_compressed_inputs_give_the_same_matrix(genomes, tmp_path, capsysbinary, kind):
    files, contigs = genomes
    compress = {
        "plain": lambda b: b, "gzip": gzip.compress, "bzip2": bz2.compress, "xz": lzma.compress,
        "gzip-misnamed": gzip.compress,
    }[kind]
    suffix = {"plain": ".fa", "gzip": ".fa.gz", "bzip2": ".fa.bz2", "xz": ".fa.xz", "gzip-misnamed": ".fa"}[kind]
    paths = []
    for i, f in enumerate(files):
        path = tmp_path / f"g{i}{suffix}"
        path.write_bytes(compress(Path(f).read_bytes()))
        paths.append(str(path))
    status, out, _ = run(["dist", "--format", "json", *paths], capsysbinary)
    assert status == 0
    assert parse_json(out) == (paths, expected_per_file(contigs, "mash").tolist())


def test_multi_member_gzip_is_read_whole(tmp_path):
    path = tmp_path / "two.fa.gz"
    path.write_bytes(gzip.compress(b">a\nACGT\n") + gzip.compress(b"ACGT\n>b\nTTTT\n"))
    assert _inputs.fasta_records(str(path)) == [("a", b"ACGTACGT"), ("b", b"TTTT")]


@pytest.mark.parametrize("compress", [lambda b: b, gzip.compress, lzma.compress], ids=["plain", "gzip", "xz"])
def test_standard_input(genomes, capsysbinary, monkeypatch, compress):
    files, contigs = genomes
    stdin = io.TextIOWrapper(io.BytesIO(compress(Path(files[1]).read_bytes())))
    monkeypatch.setattr(sys, "stdin", stdin)
    status, out, _ = run(["dist", "--format", "json", files[0], "-", files[2]], capsysbinary)
    assert status == 0
    labels, rows = parse_json(out)
    assert labels == [files[0], "-", files[2]]
    assert rows == expected_per_file([contigs[0], contigs[1], contigs[2]], "mash").tolist()


def test_standard_input_as_a_subprocess(genomes):
    files, _ = genomes
    result = run_process(["dist", "--per-record", "--format", "phylip", "-"], stdin=gzip.compress(Path(files[0]).read_bytes()))
    assert (result.returncode, result.stderr) == (0, b"")
    labels, rows = parse_phylip(result.stdout)
    assert labels == ["g0c0", "g0c1", "g0c2"]
    assert all(rows[i][i] == 0.0 for i in range(3))


def test_records_are_joined_so_no_kmer_spans_two(tmp_path, capsysbinary):
    # Each file is two records whose junction, read straight through, would form k-mers that the
    # other file holds whole; joined by N those k-mers do not exist and the files share nothing.
    rng = random.Random(11)
    left, right = random_dna(rng, 30), random_dna(rng, 30)
    split = tmp_path / "split.fa"
    split.write_bytes(fasta([("x", left), ("y", right)]))
    whole = tmp_path / "whole.fa"
    whole.write_bytes(fasta([("z", left[-15:] + right[:15])]))
    _, out, _ = run(["dist", "--metric", "jaccard", "-k", "21", "--format", "json", str(split), str(whole)], capsysbinary)
    assert parse_json(out)[1][0][1] == 1.0
    _, out, _ = run(["dist", "--metric", "jaccard", "-k", "11", "--format", "json", str(split), str(whole)], capsysbinary)
    assert parse_json(out)[1][0][1] < 1.0  # the 11-mers inside each half are shared


@pytest.mark.parametrize(
    "text,records,joined",
    [
        (b">a\nAC\nGT\n>b\ntt\n", 2, b"ACGTNTT"),
        (b"junk\n>a\nAC\n", 1, b"AC"),
        (b">a\r\nAC\r\nGT\r\n", 1, b"ACGT"),
        (b"  >a\nAC\n \t>b\nGG", 2, b"ACNGG"),
        (b">a\nA>C\n", 1, b"A>C"),
        (b">a\n>b\nAC\n", 2, b"NAC"),
        (b">a\nA C\tG\n", 1, b"ACG"),
        (b"\xc2\xa0>a\nAC\xc2\xa0\n", 1, b"AC"),
        (b">a", 1, b""),
    ],
    ids=["two", "junk-first", "crlf", "indented-headers", "gt-inside", "empty-record", "inner-space", "nbsp", "header-only"],
)
def test_record_splitting_follows_the_module_reader(tmp_path, text, records, joined):
    # align and profile read records with the core's reader, the one behind the module's matrix
    # functions: the same records, ids and sequences.
    path = tmp_path / "x.fa"
    path.write_bytes(text)
    parsed = _inputs.fasta_records(str(path))
    assert len(parsed) == records
    assert b"N".join(seq for _, seq in parsed) == joined
    assert kavrine.jaccard_matrix(text, 1, 1).labels == [ident for ident, _ in parsed]


def test_threads_option_sets_the_pool_setting(genomes, capsysbinary, monkeypatch):
    files, _ = genomes
    monkeypatch.setenv("KAVRINE_NUM_THREADS", "1")
    assert run(["dist", "--threads", "3", *files[:2]], capsysbinary)[0] == 0
    assert os.environ["KAVRINE_NUM_THREADS"] == "3"


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_only_on_a_terminal_and_not_with_quiet(genomes, capsysbinary, monkeypatch, quiet):
    files, _ = genomes
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(_progress, "DELAY", 0.0)
    status = kavrine_cli.main(["dist", *(["-q"] if quiet else []), *files])
    assert status == 0
    text = terminal.getvalue()
    if quiet:
        assert text == ""
    else:
        assert f"read {len(files)} files" in text and "4x4 matrix" in text and text.endswith("\n")
    assert capsysbinary.readouterr().err == b""


def test_no_progress_when_standard_error_is_not_a_terminal(genomes):
    files, _ = genomes
    result = run_process(["dist", *files])
    assert result.returncode == 0 and result.stderr == b""
    assert result.stdout.count(b"\n") == 5


def test_closed_output_pipe_ends_quietly(genomes):
    # Standard output is a pipe whose reading end is already closed (`kavrine dist ... | head`
    # after head has exited): the write fails with EPIPE.
    files, _ = genomes
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run(
            [sys.executable, "-m", "kavrine_cli", "dist", *files],
            stdout=write_end, stderr=subprocess.PIPE, env=env, timeout=120, check=False,
        )
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (1, b"")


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

    def write(handle):
        handle.write(b"half of it")
        handle.flush()
        raise failure

    outputs = _outputs.Outputs()
    planned = outputs.add(str(target))
    with pytest.raises(type(failure) if isinstance(failure, KeyboardInterrupt) else CliError):
        outputs.commit([(planned, write)])
    assert list(tmp_path.iterdir()) == []


def test_rewritten_output_keeps_its_mode(genomes, tmp_path, capsysbinary):
    files, _ = genomes
    target = tmp_path / "out.tsv"
    target.write_bytes(b"old")
    target.chmod(0o640)
    assert run(["dist", "-o", str(target), *files[:2]], capsysbinary)[0] == 0
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_bytes().startswith(b"\t")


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


@pytest.mark.parametrize("argv,message", ERRORS, ids=[" ".join(a) or "nothing" for a, _ in ERRORS])
def test_errors_are_one_line_and_exit_status_2(bad_inputs, argv, message):
    result = run_process(argv, cwd=bad_inputs)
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
    status, out, err = run(["dist", str(path)], capsysbinary)
    assert (status, out) == (2, b"")
    assert err == (b"kavrine dist: error: not enough memory for a 1x1 matrix (0.0 MB): "
                   b"--max-distance, --max-pvalue or --top keep only some pairs\n")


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


# ---------------------------------------------------------------------------------------------
# tree


def reference_upgma(rows):
    """Plain UPGMA: repeatedly merge the closest pair of clusters, the distance of two clusters
    being the mean distance over all their pairs of members. Returns {frozenset: height}."""
    clusters = [frozenset([i]) for i in range(len(rows))]
    heights = {}
    while len(clusters) > 1:
        best = None
        for a in range(len(clusters)):
            for b in range(a + 1, len(clusters)):
                d = sum(rows[i][j] for i in clusters[a] for j in clusters[b]) / (len(clusters[a]) * len(clusters[b]))
                if best is None or d < best[0]:
                    best = (d, a, b)
        d, a, b = best
        merged = clusters[a] | clusters[b]
        heights[merged] = d / 2
        clusters = [c for k, c in enumerate(clusters) if k not in (a, b)] + [merged]
    return heights


def parse_newick(text):
    """{frozenset of leaf labels: height above the leaves} for every inner node, from the tree's
    branch lengths; checks the tree is ultrametric."""
    assert text.endswith(";")
    pos = 0

    def label():
        nonlocal pos
        if text[pos] == "'":
            out, pos = [], pos + 1
            while True:
                if text[pos] == "'" and text[pos + 1:pos + 2] == "'":
                    out.append("'")
                    pos += 2
                elif text[pos] == "'":
                    pos += 1
                    return "".join(out)
                else:
                    out.append(text[pos])
                    pos += 1
        start = pos
        while text[pos] not in ":,();":
            pos += 1
        return text[start:pos]

    def length():
        nonlocal pos
        if text[pos] != ":":
            return 0.0
        start = pos = pos + 1
        while text[pos] not in ",();":
            pos += 1
        return float(text[start:pos])

    nodes = {}

    def subtree():
        """Returns (leaves, height of this node above its leaves)."""
        nonlocal pos
        if text[pos] != "(":
            return frozenset([label()]), 0.0
        pos += 1
        children = []
        while True:
            leaves, height = subtree()
            children.append((leaves, height + length()))
            if text[pos] == ",":
                pos += 1
                continue
            assert text[pos] == ")"
            pos += 1
            break
        assert len(children) == 2
        assert math.isclose(children[0][1], children[1][1], rel_tol=1e-9, abs_tol=1e-12)
        leaves = children[0][0] | children[1][0]
        nodes[leaves] = children[0][1]
        return leaves, children[0][1]

    subtree()
    assert text[pos:] == ";"
    return nodes


def random_matrix(rng, n):
    return [rng.random() for _ in range(n * (n - 1) // 2)]


@pytest.mark.parametrize("n", [2, 3, 4, 7, 16, 40])
def test_builtin_upgma_equals_plain_reference(n):
    rng = random.Random(n)
    for _ in range(5):
        data = random_matrix(rng, n)
        labels = [f"s{i}" for i in range(n)]
        nodes = parse_newick(_tree.newick(_tree.builtin_linkage(data, n), labels))
        reference = reference_upgma(full_from_condensed(n, data))
        named = {frozenset(labels[i] for i in c): h for c, h in reference.items()}
        assert set(nodes) == set(named)
        for cluster, height in named.items():
            assert math.isclose(nodes[cluster], height, rel_tol=1e-9)


@pytest.mark.parametrize("n", [2, 3, 5, 12, 50, 120])
def test_builtin_upgma_equals_scipy_exactly(n):
    pytest.importorskip("scipy", reason="SciPy is the peer the built-in UPGMA is compared with")
    rng = random.Random(100 + n)
    labels = [f"x{i}" for i in range(n)]
    for _ in range(5):
        data = random_matrix(rng, n)
        builtin = _tree.builtin_linkage(data, n)
        assert builtin == _tree.scipy_linkage(data, n)
        assert _tree.newick(builtin, labels) == _tree.newick(_tree.scipy_linkage(data, n), labels)


@pytest.fixture(scope="module")
def family(tmp_path_factory):
    """Genome files whose distances come in well separated levels, so that every UPGMA merge is
    clear (no ties): a1-a2 about 0.4 %, b1-b2 about 1.6 %, a-b about 5 %, c about 8 % from all."""
    rng = random.Random(21)
    directory = tmp_path_factory.mktemp("family")
    base = random_dna(rng, 8000)
    a, b = mutate(rng, base, 0.01), mutate(rng, base, 0.04)
    members = [
        ("a1", mutate(rng, a, 0.002)), ("b1", mutate(rng, b, 0.008)), ("c", mutate(rng, base, 0.08)),
        ("a2", mutate(rng, a, 0.002)), ("b2", mutate(rng, b, 0.008)),
    ]
    files = []
    for name, seq in members:
        path = directory / f"{name}.fa"
        path.write_bytes(wrapped_fasta([(name, seq)]))
        files.append(str(path))
    return files, [[seq] for _, seq in members]


@pytest.mark.parametrize("use_scipy", [False, True], ids=["builtin", "scipy"])
def test_tree_command_is_upgma_of_the_matrix(family, capsysbinary, monkeypatch, use_scipy):
    if use_scipy:
        pytest.importorskip("scipy", reason="SciPy path of the tree command")
    monkeypatch.setattr(_tree, "scipy_available", lambda: use_scipy)
    files, contigs = family
    status, out, _ = run(["tree", *files], capsysbinary)
    assert status == 0 and out.endswith(b";\n")
    rows = expected_per_file(contigs, "mash").tolist()
    # The tree says which estimator and sketches made it, in a Newick comment before it.
    comment, tree = out.decode().strip().split("]", 1)
    assert comment == "[kavrine estimator=mash seed=42 hash=kavrine k=21 num_hashes=1024"
    nodes = parse_newick(tree)
    reference = reference_upgma(rows)
    assert {frozenset(files[i] for i in c) for c in reference} == set(nodes)
    for cluster, height in reference.items():
        assert math.isclose(nodes[frozenset(files[i] for i in cluster)], height, rel_tol=1e-9, abs_tol=1e-15)
    names = [Path(f).stem for f in files]
    clusters = {frozenset(names[i] for i in c) for c in reference}
    assert {frozenset({"a1", "a2"}), frozenset({"b1", "b2"}), frozenset({"a1", "a2", "b1", "b2"})} <= clusters


@pytest.mark.parametrize(
    "label,written",
    [("plain", "plain"), ("a b", "'a b'"), ("it's", "'it''s'"), ("x(1)", "'x(1)'"), ("a:b;c,d", "'a:b;c,d'"), ("", "''")],
)
def test_newick_labels_are_quoted_when_needed(label, written):
    assert _tree.newick_label(label) == written
    nodes = parse_newick(_tree.newick([(0, 1, 0.5, 2)], [label, "other"]))
    assert nodes == {frozenset([label, "other"]): 0.25}


def test_single_sequence_tree(tmp_path, capsysbinary, monkeypatch):
    (tmp_path / "one.fa").write_bytes(b">a\nACGTACGT\n")
    monkeypatch.chdir(tmp_path)
    assert run(["tree", "one.fa"], capsysbinary)[:2] == (
        0, b"[kavrine estimator=mash seed=42 hash=kavrine k=21 num_hashes=1024]one.fa;\n")


# ---------------------------------------------------------------------------------------------
# align


def parse_blocks(text):
    """The two aligned strings, the match line and per-block coordinates from the block view."""
    lines = text.split("\n")
    body = lines[lines.index("") + 1:]
    query, target, match, coords = [], [], [], []
    for b in range(0, len(body) - 1, 4):
        q, m, t, blank = body[b:b + 4]
        assert blank == ""
        # name first last, or only the name and the segment when the segment is all gaps
        qf, tf = q.split(), t.split()
        assert len(qf) in (2, 4) and len(tf) in (2, 4)
        qs, ts = qf[-2] if len(qf) == 4 else qf[1], tf[-2] if len(tf) == 4 else tf[1]
        assert len(qf) == 4 or set(qs) == {"-"}
        assert len(tf) == 4 or set(ts) == {"-"}
        query.append(qs)
        target.append(ts)
        start = q.index(qs, len(qf[0]) + 1)
        assert t.index(ts, len(tf[0]) + 1) == start
        match.append(m[start:].ljust(len(qs)))
        coords.append(tuple((int(f[1]), int(f[3])) if len(f) == 4 else None for f in (qf, tf)))
    return query, target, "".join(match), coords


def check_coordinates(segments, coords, start):
    """Every block's first and last residue positions follow from the residues before it."""
    position = start
    for segment, span in zip(segments, coords):
        residues = len(segment) - segment.count("-")
        if residues:
            assert span == (position + 1, position + residues)
        else:
            assert span is None  # a row of gaps shows no positions
        position += residues


@pytest.mark.parametrize("mode", ["local", "global"])
@pytest.mark.parametrize("scores", [(2, -1, -2), (1, -3, -5), (5, -4, -1)])
def test_align_view_shows_the_module_alignment(tmp_path, capsysbinary, mode, scores):
    rng = random.Random(sum(scores))
    target_seq = random_dna(rng, 400)
    query_seq = "GGGG" + mutate(rng, target_seq[50:300], 0.08)[:120] + mutate(rng, target_seq[50:300], 0.08)[125:] + "CCCC"
    qpath = tmp_path / "q.fa.gz"
    qpath.write_bytes(gzip.compress(wrapped_fasta([("queryseq some description", query_seq), ("second", "ACGT")], width=50)))
    argv = ["align", str(qpath), "--target-seq", target_seq.lower(), "--match", str(scores[0]), "--mismatch", str(scores[1]), "--gap", str(scores[2])]
    if mode == "global":
        argv.append("--global")
    status, out, _ = run(argv, capsysbinary)
    assert status == 0
    text = out.decode()
    function = kavrine.align_global if mode == "global" else kavrine.align_local
    expected = function(query_seq.encode(), target_seq.encode(), *scores)
    query, target, match, coords = parse_blocks(text)
    assert all(len(s) == 60 for s in query[:-1]) and 0 < len(query[-1]) <= 60
    assert "".join(query) == expected["query_aligned"] and "".join(target) == expected["target_aligned"]
    check_coordinates(query, [c[0] for c in coords], expected["query_start"])
    check_coordinates(target, [c[1] for c in coords], expected["target_start"])
    qa, ta = expected["query_aligned"], expected["target_aligned"]
    assert match == "".join(" " if "-" in (a, b) else "|" if a == b else "." for a, b in zip(qa, ta))
    same = sum(1 for a, b in zip(qa, ta) if a == b and a != "-")
    assert f"# score:    {expected['score']}\n" in text
    assert f"# identity: {same}/{len(qa)} ({100 * expected['identity']:.1f}%)\n" in text
    assert f"# query:    queryseq, length {len(query_seq)}," in text
    assert f"# target:   target, length {len(target_seq)}," in text


def test_align_with_no_positive_cell(capsysbinary):
    status, out, _ = run(["align", "--query-seq", "AAAA", "--target-seq", "TTTT"], capsysbinary)
    assert status == 0
    assert b"# score:    0\n" in out and b"(no alignment" in out


def test_align_reads_standard_input(capsysbinary, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(b">q\nttACGTaa\n")))
    status, out, _ = run(["align", "-", "--target-seq", "GGACGTCC"], capsysbinary)
    assert status == 0
    assert parse_blocks(out.decode())[:2] == (["ACGT"], ["ACGT"])
    assert b"# query:    q, length 8, aligned 3-6\n" in out


# ---------------------------------------------------------------------------------------------
# profile


@pytest.mark.parametrize("k", [1, 5, 21])
def test_profile_is_the_module_profile_of_the_joined_records(tmp_path, capsysbinary, k):
    rng = random.Random(k)
    records = [random_dna(rng, 200), random_dna(rng, 3), random_dna(rng, 150)]
    path = tmp_path / "p.fa.bz2"
    path.write_bytes(bz2.compress(wrapped_fasta([(f"r{i}", s) for i, s in enumerate(records)], width=33, lower=True)))
    status, out, _ = run(["profile", "-k", str(k), str(path)], capsysbinary)
    assert status == 0
    assert out.decode() == kavrine.kmer_profile_json("N".join(records).encode(), k) + "\n"


def test_profile_counts_no_kmer_across_records(tmp_path, capsysbinary):
    path = tmp_path / "p.fa"
    path.write_bytes(b">a\nAAAA\n>b\nCCCC\n")
    status, out, _ = run(["profile", "-k", "4", str(path)], capsysbinary)
    assert status == 0
    # Canonical 4-mers: AAAA (code 0) and CCCC, whose reverse complement GGGG has code 170 > 85.
    assert json.loads(out) == {"0": 1, "85": 1}


# ---------------------------------------------------------------------------------------------
# plot


def test_plot_writes_a_picture(genomes, tmp_path, capsysbinary):
    pytest.importorskip("matplotlib", reason="--plot needs matplotlib")
    pytest.importorskip("scipy", reason="--plot needs SciPy")
    files, _ = genomes
    picture = tmp_path / "heat.png"
    status, out, _ = run(["dist", "--plot", str(picture), "-o", str(tmp_path / "m.tsv"), *files], capsysbinary)
    assert (status, out) == (0, b"")
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["heat.png", "m.tsv"]


# ---------------------------------------------------------------------------------------------
# packaging


def test_installed_console_script_points_at_main():
    from importlib import metadata

    try:
        distribution = metadata.distribution("kavrine")
    except metadata.PackageNotFoundError:
        pytest.skip("kavrine is not installed as a distribution (testing a build tree)")
    if Path(distribution.locate_file(Path(kavrine.__file__).name)).resolve() != Path(kavrine.__file__).resolve():
        pytest.skip("the kavrine imported here is a build tree, not the installed distribution")
    scripts = {e.name: e.value for e in distribution.entry_points if e.group == "console_scripts"}
    assert scripts == {"kavrine": "kavrine_cli:main"}
    names = {str(f) for f in distribution.files or []}
    assert {"kavrine-stubs/__init__.pyi", "kavrine_cli/__init__.py", "kavrine_cli/py.typed"} <= names
