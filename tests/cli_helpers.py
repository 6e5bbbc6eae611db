"""What the command-line tests share: running `kavrine` as a child process or in-process,
generated genomes with known relationships, and parsers of the dense matrix formats."""

import ast
import csv
import importlib.util
import io
import json
import os
import random
import struct
import subprocess
import sys
import time
from pathlib import Path

import kavrine_sketch as ks
from helpers import fasta, random_dna, random_dna_bytes

SOURCE = Path(__file__).resolve().parent.parent / "python"
# python/ also holds kavrine_sketch's sources without their compiled half: the build tree (or the
# installed wheel) comes first, and the sources serve only when kavrine_cli is not found there.
if importlib.util.find_spec("kavrine_cli") is None:
    sys.path.append(str(SOURCE))

import kavrine_cli  # noqa: E402

COMMANDS = ("sketch", "dist", "tree", "info", "paste", "search", "screen", "pairs", "align", "profile")


def child_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    env.update(extra)
    return env


def kavrine_argv(*args):
    return [sys.executable, "-m", "kavrine_cli", *map(str, args)]


def run(*args, stdin=None, cwd=None, timeout=300, **kwargs):
    """`kavrine ARGS...` as a child process; its CompletedProcess (bytes)."""
    return subprocess.run(kavrine_argv(*args), input=stdin, capture_output=True, env=child_env(),
                          cwd=cwd, timeout=timeout, check=False, **kwargs)


def start(*args, cwd=None, **kwargs):
    return subprocess.Popen(kavrine_argv(*args), env=child_env(), cwd=cwd, **kwargs)


def run_inline(argv, capsysbinary):
    status = kavrine_cli.main([str(a) for a in argv])
    out, err = capsysbinary.readouterr()
    return status, out, err


def run_inline_result(argv, capsysbinary):
    """`kavrine ARGV...` in this process, as a CompletedProcess (for one_error_line)."""
    status, out, err = run_inline(argv, capsysbinary)
    return subprocess.CompletedProcess([str(a) for a in argv], status, out, err)


def one_error_line(result, command):
    """The single line of a failed run, checked: exit status 2, nothing on standard output, one
    line `kavrine COMMAND: error: ...` on standard error."""
    err = result.stderr.decode("utf-8", "replace")
    assert result.returncode == 2, err
    assert result.stdout == b""
    assert err.count("\n") == 1 and err.endswith("\n"), err
    prefix = f"kavrine {command}: error: "
    assert err.startswith(prefix), err
    return err[len(prefix):-1]


def wait_for(condition, timeout=60.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return False


def mutate(rng, seq, rate):
    """`seq` (bytes) with about `rate` of its bases substituted."""
    out = bytearray(seq)
    for i in rng.sample(range(len(out)), int(len(out) * rate)):
        out[i] = b"ACGT"[(b"ACGT".index(out[i]) + rng.randrange(1, 4)) % 4]
    return bytes(out)


def wrapped(header, seq, width=80):
    lines = [b">" + header.encode()] + [seq[i:i + width] for i in range(0, len(seq), width)]
    return b"\n".join(lines) + b"\n"


def family(directory, seed=5, length=60_000, names=("a1", "a2", "b1", "b2", "c")):
    """Genome files of two close pairs (a1-a2 about 0.5 % apart, b1-b2 about 2 %), the a and b
    pairs about 6 % apart and c 12 % from all; each genome as two records. Returns the paths."""
    rng = random.Random(seed)
    base = random_dna_bytes(rng, length)
    a, b = mutate(rng, base, 0.03), mutate(rng, base, 0.03)
    genomes = {"a1": mutate(rng, a, 0.0025), "a2": mutate(rng, a, 0.0025),
               "b1": mutate(rng, b, 0.01), "b2": mutate(rng, b, 0.01), "c": mutate(rng, base, 0.12)}
    paths = []
    for name in names:
        seq = genomes[name]
        half = len(seq) // 2
        path = Path(directory) / f"{name}.fa"
        path.write_bytes(wrapped(f"{name}_1 first half", seq[:half]) + wrapped(f"{name}_2", seq[half:]))
        paths.append(str(path))
    return paths


# ---------------------------------------------------------------------------------------------
# Genomes of several records, and the module's matrix of them


def mutate_text(rng, seq, rate):
    """`seq` (str) with each base substituted with probability `rate`."""
    return "".join(rng.choice("ACGT".replace(c, "")) if rng.random() < rate else c for c in seq)


def genome_records(rng, base, rate, records=3):
    """A genome as `records` contigs: a mutated copy of `base` cut into pieces."""
    seq = mutate_text(rng, base, rate)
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


def write_contig_genomes(directory):
    """Four genome files in `directory` (two close pairs), each of three records in different
    layouts, with the sequences of their records: (paths, [records of each file])."""
    rng = random.Random(7)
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
# Parsers of each dense output format, written from the formats' definitions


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
