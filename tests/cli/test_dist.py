"""`kavrine dist`: every format against the module's own matrix, compressed inputs, standard
input, record splitting, threads, progress, a closed pipe and the heat map."""

import bz2
import gzip
import io
import json
import lzma
import os
import random
import subprocess
import sys
from pathlib import Path

import kavrine
import pytest
from helpers import fasta, random_dna

from .support import (PARSERS, SOURCE, expected_per_file, full_from_condensed, parse_json,
                      parse_phylip, run, run_process)
from kavrine_cli import _inputs, _outputs, _progress
import kavrine_cli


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
    assert rows == expected_per_file(contigs, metric).to_numpy().tolist()


@pytest.mark.parametrize("fmt", sorted(PARSERS))
def test_dist_per_record_equals_module_on_the_concatenated_files(genomes, capsysbinary, fmt):
    files, _ = genomes
    status, out, _ = run(["dist", "--per-record", "-k", "15", "-s", "300", "--format", fmt, *files], capsysbinary)
    assert status == 0
    # Text before a file's first header belongs to no record and is left out.
    text = b"".join(Path(f).read_bytes().split(b"\n", 1)[1] if i == 3 else Path(f).read_bytes() for i, f in enumerate(files))
    expected = kavrine.mash_matrix(text, 15, 300)
    labels, rows = PARSERS[fmt](out)
    assert labels in (None, expected.labels)
    assert rows == expected.to_numpy().tolist()
    assert len(rows) == 12


def test_dist_json_is_the_module_document_with_file_labels(genomes, capsysbinary):
    files, contigs = genomes
    _, out, _ = run(["dist", "--format", "json", "--metric", "jaccard", *files], capsysbinary)
    module_text = expected_per_file(contigs, "jaccard").to_json()
    assert out.endswith(b"\n") and out.count(b"\n") == 1
    assert out[:-1].decode().split(',"matrix":')[1] == module_text.split(',"matrix":')[1]
    assert json.loads(out)["labels"] == files


def test_npy_file_loads_in_numpy(genomes, tmp_path, capsysbinary):
    numpy = pytest.importorskip("numpy", reason="NumPy is needed to load .npy files")
    files, contigs = genomes
    target = tmp_path / "m.npy"
    assert run(["dist", "--format", "npy", "-o", str(target), *files], capsysbinary)[0] == 0
    loaded = numpy.load(target)
    assert loaded.dtype == numpy.float64 and loaded.flags.c_contiguous
    assert numpy.array_equal(loaded, expected_per_file(contigs, "mash").to_numpy())


@pytest.mark.parametrize("shape", [(0, 0), (1, 1), (3, 3), (1000, 1000), (7,), (2, 3, 4)])
def test_npy_header_matches_numpy(shape):
    numpy = pytest.importorskip("numpy", reason="NumPy is the reference for the .npy layout")
    data = numpy.zeros(shape, dtype="<f8")
    out = io.BytesIO()
    numpy.lib.format.write_array(out, data, version=(1, 0))
    assert _outputs.npy_header(shape) == out.getvalue()[: len(out.getvalue()) - data.nbytes]


@pytest.mark.parametrize(
    "labels",
    [["a,b", 'quote"d', "plain"], ["tab\there", "x", "new\nline"], ["é", "ü", "ø"]],
    ids=["comma-quote", "tab-newline", "non-ascii"],
)
@pytest.mark.parametrize("fmt", ["tsv", "csv"])
def test_delimited_formats_quote_any_label(labels, fmt):
    matrix = _outputs.Matrix(labels, [0.5, 0.25, 1e-7], "")
    parsed_labels, rows = PARSERS[fmt](_outputs.FORMATTERS[fmt](matrix))
    assert parsed_labels == labels
    assert rows == full_from_condensed(3, [0.5, 0.25, 1e-7])


def test_matrix_rows_expand_the_condensed_triangle():
    rng = random.Random(3)
    for n in range(9):
        data = [rng.random() for _ in range(n * (n - 1) // 2)]
        assert list(_outputs.Matrix([str(i) for i in range(n)], data, "").rows()) == full_from_condensed(n, data)


def test_phylip_layout_matches_mash_triangle():
    matrix = _outputs.Matrix(["a", "b", "c"], [0.25, 0.5, 1.0], "")
    assert _outputs.format_phylip(matrix) == b"\t3\na\nb\t0.25\nc\t0.5\t1.0\n"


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
    assert parse_json(out) == (paths, expected_per_file(contigs, "mash").to_numpy().tolist())


def test_multi_member_gzip_is_read_whole(tmp_path):
    path = tmp_path / "two.fa.gz"
    path.write_bytes(gzip.compress(b">a\nACGT\n") + gzip.compress(b"ACGT\n>b\nTTTT\n"))
    fasta_file = _inputs.load_fasta(str(path))
    assert fasta_file.records == 2
    assert fasta_file.joined_sequence() == b"ACGTACGTNTTTT"


@pytest.mark.parametrize("compress", [lambda b: b, gzip.compress, lzma.compress], ids=["plain", "gzip", "xz"])
def test_standard_input(genomes, capsysbinary, monkeypatch, compress):
    files, contigs = genomes
    stdin = io.TextIOWrapper(io.BytesIO(compress(Path(files[1]).read_bytes())))
    monkeypatch.setattr(sys, "stdin", stdin)
    status, out, _ = run(["dist", "--format", "json", files[0], "-", files[2]], capsysbinary)
    assert status == 0
    labels, rows = parse_json(out)
    assert labels == [files[0], "-", files[2]]
    assert rows == expected_per_file([contigs[0], contigs[1], contigs[2]], "mash").to_numpy().tolist()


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
def test_record_splitting_follows_the_module_reader(text, records, joined):
    parsed = _inputs.FastaFile("x", text)
    assert parsed.records == records
    assert parsed.joined_sequence() == joined
    # The module, reading the same text, sees the same records with the same sequences.
    module_labels = kavrine.jaccard_matrix(text, 1, 1).labels
    assert len(module_labels) == records
    assert module_labels == [_inputs.record_id(text, h) for h in parsed.headers]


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
    env["PYTHONPATH"] = os.pathsep.join([str(SOURCE)] + [p for p in sys.path if p and os.path.isdir(p)])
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
