"""Peak memory of `kavrine dist` on large inputs: the files are streamed through the sketches, so
the peak stays far below the size of the input (it was several times that size)."""

import random
import subprocess
import sys
import zlib

import pytest

from cli_helpers import child_env, kavrine_argv
from helpers import UNDER_ASAN, random_dna_bytes

LIMIT_MB = 150

# Runs the command as its own child and prints that child's peak resident set (kilobytes): a
# fresh parent, so that no earlier child of the test process counts.
MEASURE = """
import resource, subprocess, sys
status = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def _gzip(path, pieces, level):
    packer = zlib.compressobj(level, zlib.DEFLATED, 31)
    with open(path, "wb") as out:
        for piece in pieces:
            out.write(packer.compress(piece))
        out.write(packer.flush())


def _genomes(directory):
    """Eight gzip FASTA files of 16 MB of sequence each (stored, not compressed: quick to make,
    and still decompressed by the reader): 128 MB in all."""
    rng = random.Random(30)
    paths = []
    for i in range(8):
        block = random_dna_bytes(rng, 1 << 20)
        lines = b"\n".join(block[j:j + 80] for j in range(0, len(block), 80)) + b"\n"
        path = directory / f"genome{i}.fa.gz"
        _gzip(path, [b">g%d\n" % i] + [lines[k:] + lines[:k] for k in range(16)], 0)
        paths.append(str(path))
    return paths


def _bomb(directory):
    """100 KB of gzip that expands to a record of 96 MiB of one letter."""
    path = directory / "bomb.fa.gz"
    _gzip(path, [b">bomb\n"] + [b"A" * (1 << 20)] * 96, 9)
    return [str(path)]


@pytest.mark.slow
@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's shadow memory and quarantine dwarf the figure")
@pytest.mark.parametrize("make", [_genomes, _bomb], ids=["genomes-128MB", "gzip-bomb-96MiB"])
def test_dist_peak_memory_stays_small(tmp_path, make):
    files = make(tmp_path)
    result = subprocess.run([sys.executable, "-c", MEASURE, *kavrine_argv("dist", "-q", *files)],
                            env=child_env(), capture_output=True, text=True, timeout=600, check=True)
    status, peak_kb = map(int, result.stdout.split())
    assert status == 0, result.stderr
    assert peak_kb / 1024 < LIMIT_MB, f"peak {peak_kb / 1024:.0f} MB"
