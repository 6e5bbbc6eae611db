"""Every function and every DistanceMatrix member, called thousands of times on valid and on
failing inputs, gives back what it takes: resident memory settles, the interpreter's count of
allocated blocks does not grow, and the reference counts of the argument objects are unchanged.

Each case runs in a child process (this file run as a script), so that the allocations of other
tests do not blur the figures.
"""
import gc
import json
import os
import random
import subprocess
import sys

import pytest

import kavrine
from helpers import UNDER_ASAN, BytesSub, Index, fasta, random_dna

WARM_UP = 300
ROUNDS = 1000 if UNDER_ASAN else 3000  # under ASan only the reference counts are meaningful
RSS_LIMIT = 2 << 20


class IntSub(int):
    """A fresh object for a small value: its reference count is this test's alone."""


def _raises(call, cls):
    try:
        call()
    except BaseException as exc:  # noqa: BLE001 - the internal-failure class is a BaseException
        if not isinstance(exc, cls):
            raise
        return
    raise AssertionError(f"{call} did not raise {cls}")


def _matrix_cases(function_name, internal):
    fn = getattr(kavrine, function_name)
    rng = random.Random(1)
    # Big enough that losing the input copy, a record or a sketch per call shows in the memory.
    base = random_dna(rng, 1500)
    data = fasta([("a", base), ("b", base[:900] + random_dna(rng, 600)),
                  ("c", random_dna(rng, 1500))])
    bad_late = BytesSub(data + b">d\n" + b"ACGT" * 300 + b"\xff\n")  # fails after three records
    k, num_hashes = IntSub(15), IntSub(700)
    zero, capacity = IntSub(0), IntSub(2**60 - 1)
    float_k, text = 2.5, "ACGT" * 100
    calls = [
        lambda: fn(data, k, num_hashes),
        lambda: fn(fasta_bytes=data, num_hashes=num_hashes),
        lambda: _raises(lambda: fn(bad_late, k), OSError),
        lambda: _raises(lambda: fn(data, zero), internal),
        lambda: _raises(lambda: fn(data, k, zero), internal),
        lambda: _raises(lambda: fn(data, k, capacity), internal),
        lambda: _raises(lambda: fn(data, Index(ValueError("no"))), ValueError),
        lambda: _raises(lambda: fn(text), TypeError),
        lambda: _raises(lambda: fn(data, float_k), TypeError),
        lambda: _raises(lambda: fn(data, k, num_hashes, k), TypeError),
        lambda: _raises(lambda: fn(data, kmer=k), TypeError),
    ]
    return calls, [data, bad_late, k, num_hashes, zero, capacity, float_k, text,
                   kavrine.DistanceMatrix, internal]


def _profile_cases(internal):
    rng = random.Random(2)
    seq = random_dna(rng, 3000).encode()
    k, zero, big = IntSub(11), IntSub(0), 2**64
    text = "ACGT"
    calls = [
        lambda: kavrine.kmer_profile_json(seq, k),
        lambda: kavrine.kmer_profile_json(sequence=BytesSub(seq)),
        lambda: _raises(lambda: kavrine.kmer_profile_json(seq, zero), internal),
        lambda: _raises(lambda: kavrine.kmer_profile_json(seq, big), OverflowError),
        lambda: _raises(lambda: kavrine.kmer_profile_json(seq, Index(TypeError("x"))), TypeError),
        lambda: _raises(lambda: kavrine.kmer_profile_json(text), TypeError),
        lambda: _raises(lambda: kavrine.kmer_profile_json(seq, k, k), TypeError),
    ]
    return calls, [seq, k, zero, big, text, internal]


def _alignment_cases(function_name):
    fn = getattr(kavrine, function_name)
    rng = random.Random(3)
    query = random_dna(rng, 300).encode()
    target = random_dna(rng, 280).encode()
    huge = b"A" * (1 << 22)  # 2^44 cells: refused before any work
    match, wide = IntSub(3), IntSub(2**31 - 1)
    out_of_range, text = IntSub(2**31), "ACGT"
    calls = [
        lambda: fn(query, target),
        lambda: fn(query=query, target=target, match_score=match, gap_open=Index(-3)),
        lambda: _raises(lambda: fn(b"AA", b"AA", wide), OverflowError),  # score beyond 32 bits
        lambda: _raises(lambda: fn(huge, huge), MemoryError),
        lambda: _raises(lambda: fn(query, target, out_of_range), OverflowError),
        lambda: _raises(lambda: fn(query, text), TypeError),
        lambda: _raises(lambda: fn(query), TypeError),
    ]
    return calls, [query, target, huge, match, wide, out_of_range, text]


def _hamming_cases():
    rng = random.Random(4)
    query = random_dna(rng, 5000).encode()
    target = random_dna(rng, 5000).encode()
    short, text = query[:-1], "ACGT"
    calls = [
        lambda: kavrine.hamming(query, target),
        lambda: kavrine.hamming(target=BytesSub(target), query=query),
        lambda: kavrine.hamming(query, short),
        lambda: _raises(lambda: kavrine.hamming(text, target), TypeError),
        lambda: _raises(lambda: kavrine.hamming(query, target, query), TypeError),
        lambda: _raises(lambda: kavrine.hamming(query, target=target, other=query), TypeError),
    ]
    return calls, [query, target, short, text]


def _member_cases():
    rng = random.Random(5)
    records = [(f"seq{i}", random_dna(rng, 200)) for i in range(40)]
    dm = kavrine.mash_matrix(fasta(records), 9, 64)
    cls = kavrine.DistanceMatrix
    other = object()
    calls = [
        lambda: dm.labels,
        lambda: dm.n,
        lambda: dm.to_numpy(),
        lambda: dm.to_json(),
        lambda: repr(dm),
        lambda: _raises(lambda: cls.to_json(other), TypeError),
        lambda: _raises(lambda: cls.__dict__["labels"].__get__(other), TypeError),
        lambda: _raises(lambda: dm.to_numpy(other), TypeError),
        lambda: _raises(lambda: cls(), TypeError),
    ]
    return calls, [dm, cls, other]


def _numpy_missing_cases(internal):
    # The C-API table is looked up on every call until one succeeds: each failure renders the
    # ImportError into the message and must release everything it made.
    sys.modules["numpy"] = None
    dm = kavrine.jaccard_matrix(fasta([("a", "ACGTACGT"), ("b", "ACGTTT")]), 3)
    calls = [lambda: _raises(dm.to_numpy, internal), lambda: dm.to_json()]
    return calls, [dm, kavrine.DistanceMatrix, internal]


def build_case(name):
    try:
        kavrine.kmer_profile_json(b"", 0)
    except BaseException as exc:  # noqa: BLE001
        internal = type(exc)
    if name in ("jaccard_matrix", "mash_matrix", "jaccard_matrix_bytes"):
        return _matrix_cases(name, internal)
    if name in ("align_local", "align_global"):
        return _alignment_cases(name)
    return {
        "kmer_profile_json": lambda: _profile_cases(internal),
        "hamming": _hamming_cases,
        "DistanceMatrix": _member_cases,
        "to_numpy_without_numpy": lambda: _numpy_missing_cases(internal),
    }[name]()


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(name):
    """Runs one case in this process and returns its figures."""
    calls, tracked = build_case(name)

    def rounds(count):
        for _ in range(count):
            for call in calls:
                call()
        gc.collect()

    rounds(WARM_UP)
    refs = [sys.getrefcount(obj) for obj in tracked]
    blocks, rss = sys.getallocatedblocks(), _resident_bytes()
    rounds(ROUNDS)
    return {
        "calls": ROUNDS * len(calls),
        "rss_growth": _resident_bytes() - rss,
        "block_growth": sys.getallocatedblocks() - blocks,
        "refs_before": refs,
        "refs_after": [sys.getrefcount(obj) for obj in tracked],
    }


CASES = ["hamming", "kmer_profile_json", "align_local", "align_global", "jaccard_matrix",
         "mash_matrix", "jaccard_matrix_bytes", "DistanceMatrix", "to_numpy_without_numpy"]


@pytest.mark.parametrize("case", CASES)
def test_repeated_calls_release_what_they_take(case):
    proc = subprocess.run([sys.executable, __file__, case], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    figures = json.loads(proc.stdout.splitlines()[-1])
    assert figures["refs_after"] == figures["refs_before"]
    # One object kept by one kind of call adds ROUNDS blocks; the interpreter's own caches settle
    # at a few hundred whatever the number of rounds.
    assert figures["block_growth"] < ROUNDS // 4, figures
    if not UNDER_ASAN:  # ASan's quarantine holds freed memory back by design
        assert figures["rss_growth"] < RSS_LIMIT, figures


if __name__ == "__main__":
    print(json.dumps(measure(sys.argv[1])))
