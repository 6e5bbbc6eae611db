"""`kavrine dist` against the module's own results: every dense format, compressed inputs and
standard input, how records are joined and split, the thread setting, and progress on a terminal.

Commands run in-process through kavrine_cli.main(argv) where the result is compared with the module
(same process, so the same hash keys and bit-identical values), and as a subprocess where the exit
status and standard error are what is checked.
"""

import bz2
import gzip
import io
import json
import lzma
import os
import random
import sys
from pathlib import Path

import kavrine
import kavrine_sketch as ks
import numpy
import pytest
from helpers import fasta, random_dna

from cli_helpers import (
    PARSERS, expected_per_file, full_from_condensed, kavrine_cli, parse_json, parse_phylip, run, run_inline,
    write_contig_genomes,
)
from kavrine_cli import _formats, _inputs, _progress


@pytest.fixture(scope="module")
def contig_genomes(tmp_path_factory):
    """Four genomes of three records each (cli_helpers.write_contig_genomes)."""
    return write_contig_genomes(tmp_path_factory.mktemp("genomes"))


@pytest.mark.parametrize("metric", ["mash", "jaccard"])
@pytest.mark.parametrize("fmt", sorted(PARSERS))
def test_dist_per_file_equals_module_on_joined_records(contig_genomes, capsysbinary, fmt, metric):
    files, contigs = contig_genomes
    status, out, err = run_inline(["dist", "--metric", metric, "--format", fmt, *files], capsysbinary)
    assert (status, err) == (0, b"")
    labels, rows = PARSERS[fmt](out)
    assert labels in (None, files)
    assert rows == expected_per_file(contigs, metric).tolist()


@pytest.mark.parametrize("fmt", sorted(PARSERS))
def test_dist_per_record_equals_module_on_the_concatenated_files(contig_genomes, capsysbinary, fmt):
    files, _ = contig_genomes
    argv = ["dist", "--per-record", "-k", "15", "-s", "300", "--format", fmt, *files]
    status, out, _ = run_inline(argv, capsysbinary)
    assert status == 0
    text = b"".join(Path(f).read_bytes() for f in files)
    expected = ks.sketch(text, k=15, num_hashes=300, per_record=True)
    labels, rows = PARSERS[fmt](out)
    assert labels in (None, expected.names)
    assert rows == ks.distances(expected).tolist()
    assert len(rows) == 12


def test_dist_containment_matrix_is_each_row_in_each_column(tmp_path, capsysbinary):
    # Containment is not symmetric: a short genome is wholly in a long one, not the reverse.
    long = random_dna(random.Random(31), 8000)
    (tmp_path / "short.fa").write_text(">s\n" + long[:2000] + "\n")
    (tmp_path / "long.fa").write_text(">l\n" + long + "\n")
    files = [tmp_path / "short.fa", tmp_path / "long.fa"]
    status, out, _ = run_inline(["dist", "--estimator", "containment", "-k", "15", "-s", "500", "--format", "tsv",
                                 *files], capsysbinary)
    assert status == 0
    _, rows = PARSERS["tsv"](out)
    col = ks.sketch([str(f) for f in files], k=15, num_hashes=500)
    both = ks.distances(col, col, estimator="containment")
    numpy.fill_diagonal(both, 0.0)
    assert rows == both.tolist()
    assert rows[0][1] == 0.0 and rows[1][0] > 0.5


def test_dist_json_holds_the_labels_and_the_upper_triangle(contig_genomes, capsysbinary):
    files, contigs = contig_genomes
    _, out, _ = run_inline(["dist", "--format", "json", "--metric", "jaccard", *files], capsysbinary)
    expected = expected_per_file(contigs, "jaccard")
    assert out.endswith(b"\n") and out.count(b"\n") == 1
    doc = json.loads(out)
    assert doc["labels"] == files
    assert doc["matrix"] == {"n": 4, "data": expected[numpy.triu_indices(4, 1)].tolist()}


def test_npy_file_loads_in_numpy(contig_genomes, tmp_path, capsysbinary):
    numpy = pytest.importorskip("numpy", reason="NumPy is needed to load .npy files")
    files, contigs = contig_genomes
    target = tmp_path / "m.npy"
    assert run_inline(["dist", "--format", "npy", "-o", str(target), *files], capsysbinary)[0] == 0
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
def test_compressed_inputs_give_the_same_matrix(contig_genomes, tmp_path, capsysbinary, kind):
    files, contigs = contig_genomes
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
    status, out, _ = run_inline(["dist", "--format", "json", *paths], capsysbinary)
    assert status == 0
    assert parse_json(out) == (paths, expected_per_file(contigs, "mash").tolist())


def test_multi_member_gzip_is_read_whole(tmp_path):
    path = tmp_path / "two.fa.gz"
    path.write_bytes(gzip.compress(b">a\nACGT\n") + gzip.compress(b"ACGT\n>b\nTTTT\n"))
    assert _inputs.fasta_records(str(path)) == [("a", b"ACGTACGT"), ("b", b"TTTT")]


@pytest.mark.parametrize("compress", [lambda b: b, gzip.compress, lzma.compress], ids=["plain", "gzip", "xz"])
def test_standard_input(contig_genomes, capsysbinary, monkeypatch, compress):
    files, contigs = contig_genomes
    stdin = io.TextIOWrapper(io.BytesIO(compress(Path(files[1]).read_bytes())))
    monkeypatch.setattr(sys, "stdin", stdin)
    status, out, _ = run_inline(["dist", "--format", "json", files[0], "-", files[2]], capsysbinary)
    assert status == 0
    labels, rows = parse_json(out)
    assert labels == [files[0], "-", files[2]]
    assert rows == expected_per_file([contigs[0], contigs[1], contigs[2]], "mash").tolist()


def test_standard_input_as_a_subprocess(contig_genomes):
    files, _ = contig_genomes
    result = run("dist", "--per-record", "--format", "phylip", "-", stdin=gzip.compress(Path(files[0]).read_bytes()))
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
    argv = ["dist", "--metric", "jaccard", "-k", "21", "--format", "json", str(split), str(whole)]
    _, out, _ = run_inline(argv, capsysbinary)
    assert parse_json(out)[1][0][1] == 1.0
    argv = ["dist", "--metric", "jaccard", "-k", "11", "--format", "json", str(split), str(whole)]
    _, out, _ = run_inline(argv, capsysbinary)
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
    ids=["two", "junk-first", "crlf", "indented-headers", "gt-inside", "empty-record", "inner-space",
         "nbsp", "header-only"],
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


@pytest.mark.parametrize("argv, calls", [
    (["dist"], ["sketch", "distances"]),
    (["dist", "--top", "1"], ["sketch", "pairs"]),
    (["tree"], ["sketch", "distances"]),
    (["sketch", "-o", "-"], ["sketch"]),
], ids=["dist", "dist-sparse", "tree", "sketch"])
def test_threads_option_caps_every_call_and_leaves_the_environment(contig_genomes, capsysbinary,
                                                                   monkeypatch, argv, calls):
    # --threads is the threads= of each kavrine_sketch call; the pool's setting is left alone.
    files, _ = contig_genomes
    monkeypatch.setenv("KAVRINE_NUM_THREADS", "1")
    seen = []

    def recording(name):
        real = getattr(ks, name)

        def call(*args, **kwargs):
            seen.append((name, kwargs.get("threads")))
            return real(*args, **kwargs)
        return call

    for name in calls:
        monkeypatch.setattr(ks, name, recording(name))
    assert run_inline([*argv, "--threads", "3", *files[:2]], capsysbinary)[0] == 0
    assert seen == [(name, 3) for name in calls]
    assert os.environ["KAVRINE_NUM_THREADS"] == "1"


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_only_on_a_terminal_and_not_with_quiet(contig_genomes, capsysbinary, monkeypatch, quiet):
    files, _ = contig_genomes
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


def test_no_progress_when_standard_error_is_not_a_terminal(contig_genomes):
    files, _ = contig_genomes
    result = run("dist", *files)
    assert result.returncode == 0 and result.stderr == b""
    assert result.stdout.count(b"\n") == 5
