"""What the command-line tests share: the path to the command's sources, builders of FASTA
files, ways to run the command, the module results it must equal, and parsers of every output
format written from the formats' definitions.

Commands run in-process through kavrine_cli.main(argv) where the result is compared with the module
(same process, so the same hash keys and bit-identical values), and as a subprocess where the exit
status and standard error are what is checked.
"""

import ast
import csv
import io
import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import kavrine
from helpers import fasta

SOURCE = Path(__file__).resolve().parents[2] / "python"
sys.path.insert(0, str(SOURCE))

import kavrine_cli  # noqa: E402 - found through SOURCE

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


def run(argv, capsysbinary):
    status = kavrine_cli.main(argv)
    out, err = capsysbinary.readouterr()
    return status, out, err


def run_process(args, stdin=None, cwd=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(SOURCE)] + [p for p in sys.path if p and os.path.isdir(p)])
    return subprocess.run(
        [sys.executable, "-m", "kavrine_cli", *args],
        input=stdin, capture_output=True, env=env, cwd=cwd, timeout=120, check=False,
    )


def expected_per_file(contigs, metric, k=21, num_hashes=1024):
    """The module's matrix for one record per genome, its contigs joined by N (built here)."""
    text = fasta([(str(i), "N".join(records)) for i, records in enumerate(contigs)])
    function = kavrine.mash_matrix if metric == "mash" else kavrine.jaccard_matrix
    return function(text, k, num_hashes)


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


