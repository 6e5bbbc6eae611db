"""Memory bounded by the work, not by a multiple of the input: peak RSS of a child process.

Each case runs in a child (this file run as a script) that reads its input from a file in one
allocation, notes its resident size, makes one call and reports its peak resident size (VmHWM)
and the result's size. The parent checks the call's own memory (peak minus the resident size just before
the call, which holds the interpreter and the input) against the bound of the work.
"""
import json
import os
import random
import subprocess
import sys

import pytest

from helpers import UNDER_ASAN, peak_rss_bytes, rss_bytes

MIB = 1 << 20
DNA = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)

pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's shadow and quarantine "
                                "memory is not the module's")


# ---------------------------------------------------------------------------------------------
# Child side


def _measure(path, call):
    fd = os.open(path, os.O_RDONLY)
    try:  # one allocation of the file's size
        data = os.read(fd, os.fstat(fd).st_size)
    finally:
        os.close(fd)
    assert len(data) == os.path.getsize(path)
    before = rss_bytes()
    # Nothing before the call may have peaked higher, or the call's own peak would be hidden.
    assert peak_rss_bytes() <= before + MIB, (peak_rss_bytes(), before)
    result = call(data)
    return {"before": before, "peak": peak_rss_bytes(), "input": len(data), "result": result}


def child_profile(path):
    import kavrine

    return _measure(path, lambda d: [(text := kavrine.kmer_profile_json(d, 21)).count(":"), len(text)])


def child_matrix(path):
    import kavrine

    kavrine.jaccard_matrix(b">a\nACGTACGTACGTACGTACGTACGTA\n>b\nACGTACGTACGTACGTACGTACGTA\n")  # the pool
    return _measure(path, lambda d: kavrine.jaccard_matrix(d).n)


CHILDREN = {"profile": child_profile, "matrix": child_matrix}


# ---------------------------------------------------------------------------------------------
# Parent side


def _periodic(length, unit_length, seed):
    unit = random.Random(seed).randbytes(unit_length).translate(DNA)
    return (unit * (length // unit_length + 1))[:length]


def _records(count, length, width, seed):
    rng = random.Random(seed)
    out = bytearray()
    for i in range(count):
        seq = rng.randbytes(length).translate(DNA)
        out += b">r%d\n" % i + b"\n".join(seq[j:j + width] for j in range(0, length, width)) + b"\n"
    return bytes(out)


INPUTS = {
    # A few thousand distinct k-mers over 80 Mbp.
    "periodic_80M": lambda: _periodic(80_000_000, 997, 1),
    # Every k-mer distinct, or nearly.
    "random_3M": lambda: random.Random(2).randbytes(3_000_000).translate(DNA),
    # 20 records of 1 Mbp in 60-column lines.
    "records_20x1M": lambda: _records(20, 1_000_000, 60, 3),
    # One 60 Mbp line of a repeated unit, and a short record.
    "periodic_line": lambda: b">periodic\n" + _periodic(60_000_000, 1000, 4) + b"\n>short\nACGTTGCA\n",
}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("memory")
    paths = {}
    for name, make in INPUTS.items():
        paths[name] = folder / name
        paths[name].write_bytes(make())
    return paths


def run_child(kind, path):
    proc = subprocess.run([sys.executable, __file__, kind, str(path)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("name", ["periodic_80M", "random_3M"])
def test_profile_memory_is_bounded_by_the_distinct_kmers(inputs, name):
    # 64 MB of working memory, 24 bytes per distinct k-mer, and the text twice (the module's and
    # the str made from it). A table of every window would take 16 bytes per base of input.
    report = run_child("profile", inputs[name])
    distinct, text = report["result"]
    assert distinct > 0
    used = report["peak"] - report["before"]
    assert used <= 64 * MIB + 24 * distinct + 2 * text, report


@pytest.mark.parametrize("name,records", [("records_20x1M", 20), ("periodic_line", 2)])
def test_matrix_call_needs_no_copy_of_its_input(inputs, name, records):
    # Beyond the input it holds: a tenth of the input, 8 bytes per pair and the sketches (at most
    # 1025 values of 8 bytes per record). A copy of the input, or the joined sequences, would not fit.
    report = run_child("matrix", inputs[name])
    assert report["result"] == records
    used = report["peak"] - report["before"]
    bound = 0.1 * report["input"] + 8 * records * (records - 1) // 2 + records * 8 * 1025
    assert used <= bound, (used, bound, report)


if __name__ == "__main__":
    print(json.dumps(CHILDREN[sys.argv[1]](sys.argv[2])))
