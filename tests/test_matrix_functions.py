"""jaccard_matrix, mash_matrix and jaccard_matrix_bytes: the request flow, its results and errors."""
import glob
import gzip
import math
import os
import random
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kavrine
from helpers import bounded_walk_jaccard, fasta, mash_from_j, random_dna, reverse_complement, uses_address_space_limit

MATRIX_FUNCTIONS = [kavrine.jaccard_matrix, kavrine.mash_matrix, kavrine.jaccard_matrix_bytes]
FUNCTION_IDS = ["jaccard_matrix", "mash_matrix", "jaccard_matrix_bytes"]


def full_matrix(function, data, *args, **kwargs):
    """(labels or None, n x n float64 array) from any of the three functions."""
    result = function(data, *args, **kwargs)
    if isinstance(result, bytes):
        n = math.isqrt(len(result) // 8)
        assert 8 * n * n == len(result)
        return None, np.frombuffer(result, "<f8").reshape(n, n)
    assert isinstance(result, kavrine.DistanceMatrix)
    return result.labels, result.to_numpy()


def canonical_kmers(seq, k):
    """The exact set of canonical k-mers of windows made only of A, C, G, T (either case)."""
    seq = seq.upper()
    out = set()
    for i in range(len(seq) - k + 1):
        window = seq[i : i + k]
        if set(window) <= set("ACGT"):
            out.add(min(window, reverse_complement(window)))
    return out


LONG = random_dna(random.Random(11), 300)
OTHER = random_dna(random.Random(12), 300)

# ---------------------------------------------------------------------------------------------
# Results


@pytest.mark.parametrize(
    "data",
    [b"", b"\n", b"\n\n  \n", b"ACGTACGT\nACGT\n", b"no header here\n;comment\n", b" \t\r\n"],
    ids=["empty", "one_blank_line", "blank_lines", "sequence_only", "text_only", "whitespace"],
)
def test_no_record(data):
    for function in (kavrine.jaccard_matrix, kavrine.mash_matrix):
        dm = function(data)
        assert dm.n == 0
        assert dm.labels == []
        assert repr(dm) == "DistanceMatrix(n=0)"
        assert dm.to_numpy().shape == (0, 0)
    assert kavrine.jaccard_matrix_bytes(data) == b""
    assert type(kavrine.jaccard_matrix_bytes(data)) is bytes


@pytest.mark.parametrize(
    "data", [b">a\nACGT\n", b">a\n" + LONG.encode() + b"\n", b">a", b">\n"],
    ids=["short", "long", "header_only", "empty_id"],
)
def test_one_record(data):
    for function in (kavrine.jaccard_matrix, kavrine.mash_matrix):
        dm = function(data)
        assert dm.n == 1
        assert dm.to_numpy().tolist() == [[0.0]]
        assert dm.to_json().endswith('"matrix":{"n":1,"data":[]}}')
    assert kavrine.jaccard_matrix_bytes(data) == bytes(8)


@pytest.mark.parametrize("k", [5, 21])
def test_three_records_bytes_layout(k):
    rng = random.Random(k)
    base = random_dna(rng, 400)
    seqs = [base, base[:250] + random_dna(rng, 150), base[100:] + random_dna(rng, 100)]
    raw = kavrine.jaccard_matrix_bytes(fasta(zip("abc", seqs)), k=k)
    assert len(raw) == 72
    for offset in (0, 32, 64):
        assert raw[offset : offset + 8] == bytes(8)
    for upper, lower in ((8, 24), (16, 48), (40, 56)):
        assert raw[upper : upper + 8] == raw[lower : lower + 8]
    values = struct.unpack("<9d", raw)
    assert len({values[1], values[2], values[5]}) == 3  # three genuinely different distances
    assert all(0.0 < v < 1.0 for v in (values[1], values[2], values[5]))


@pytest.mark.parametrize(
    "first, second",
    [
        pytest.param(LONG, LONG, id="same_text"),
        pytest.param(LONG, LONG.lower(), id="lower_case"),
        pytest.param(LONG, reverse_complement(LONG), id="reverse_complement"),
        pytest.param(LONG, LONG[:150] + "\n" + LONG[150:], id="wrapped_lines"),
        pytest.param(LONG[:21], LONG[:21], id="exactly_k"),
        pytest.param("ACGTN" * 10 + LONG, LONG + "NNNN" + "ACGTN" * 10, id="same_kmer_set"),
    ],
)
@pytest.mark.parametrize("function", MATRIX_FUNCTIONS, ids=FUNCTION_IDS)
def test_identical_kmer_sets_have_distance_zero(function, first, second):
    labels, array = full_matrix(function, fasta([("same", first), ("same", second)]))
    assert array.tolist() == [[0.0, 0.0], [0.0, 0.0]]
    if labels is not None:
        assert labels == ["same", "same"]


@pytest.mark.parametrize("function", MATRIX_FUNCTIONS, ids=FUNCTION_IDS)
def test_shorter_than_k_is_at_distance_one_from_everything(function):
    short = LONG[:20]
    records = [("s1", short), ("s2", short), ("long", LONG), ("empty", ""), ("n", "N" * 50)]
    labels, array = full_matrix(function, fasta(records))
    expected = np.ones((5, 5)) - np.eye(5)
    assert np.array_equal(array, expected)
    if labels is not None:
        assert labels == ["s1", "s2", "long", "empty", "n"]


def test_labels_are_ids_in_input_order():
    data = (
        b"junk before\n>b second\nACGT\n\n>a\tx\nAC\n>a\n  >spaced  \nA\n> lead\n"
        b">\xc3\xa9t\xc3\xa9 d\n>id\x0bvt\n"
    )
    dm = kavrine.jaccard_matrix(data)
    assert dm.labels == ["b", "a", "a", "spaced", "", "\u00e9t\u00e9", "id\x0bvt"]
    assert dm.n == 7


@pytest.mark.parametrize("k", [1, 2, 32])
@pytest.mark.parametrize("function", MATRIX_FUNCTIONS, ids=FUNCTION_IDS)
def test_k_bounds_are_accepted(function, k):
    # With k = 1 the canonical alphabet is {A, C}: "ACGT" and "CA" have the same k-mer set.
    first, second = ("ACGT", "CA") if k == 1 else (LONG, reverse_complement(LONG))
    labels, array = full_matrix(function, fasta([("a", first), ("b", second), ("c", "")]), k=k)
    assert array.tolist() == [[0.0, 0.0, 1.0], [0.0, 0.0, 1.0], [1.0, 1.0, 0.0]]


def test_disjoint_sets_are_at_distance_one():
    data = fasta([("a", "A" * 50), ("c", "C" * 50), ("ac", "AC" * 25)])
    for function in MATRIX_FUNCTIONS:
        _, array = full_matrix(function, data)
        assert np.array_equal(array, np.ones((3, 3)) - np.eye(3))


@pytest.mark.parametrize("num_hashes", [1, 7, 2**64 - 1])
def test_num_hashes_extremes_are_accepted(num_hashes):
    data = fasta([("a", LONG), ("b", LONG), ("c", OTHER)])
    _, array = full_matrix(kavrine.jaccard_matrix, data, num_hashes=num_hashes)
    assert array[0, 1] == 0.0
    assert array.shape == (3, 3)


# ---------------------------------------------------------------------------------------------
# Exact distances whatever the process keys: when both sketches hold their whole k-mer sets and
# those sets have the same size m, the bounded walk counts the whole intersection, so J = |A & B|/m.


def equal_size_sets(seed, records=40, pool=14, per_record=8, k=21):
    rng = random.Random(seed)
    kmers = []
    while len(kmers) < pool:
        kmer = random_dna(rng, k)
        canonical = min(kmer, reverse_complement(kmer))
        if canonical not in {min(x, reverse_complement(x)) for x in kmers}:
            kmers.append(kmer)
    chosen = [rng.sample(range(pool), per_record) for _ in range(records)]
    # One k-mer per segment: 'N' breaks every window that would span two segments.
    data = fasta((f"r{i}", "N".join(kmers[c] for c in picks)) for i, picks in enumerate(chosen))
    n = records
    jaccard = np.zeros((n, n))
    mash = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            if i != j:
                shared = len(set(chosen[i]) & set(chosen[j]))
                jaccard[i, j] = 1.0 - shared / per_record
                mash[i, j] = mash_from_j(shared / per_record, k)
    return data, jaccard, mash


def test_exact_distances_for_equal_size_full_sketches():
    data, jaccard, mash = equal_size_sets(1)
    assert kavrine.jaccard_matrix_bytes(data) == jaccard.astype("<f8").tobytes()
    assert kavrine.jaccard_matrix(data).to_numpy().tobytes() == jaccard.tobytes()
    assert kavrine.mash_matrix(data).to_numpy().tobytes() == mash.tobytes()
    assert len(set(jaccard.ravel())) >= 4


POOL_SIZE_SCRIPT = textwrap.dedent(
    """
    import sys
    import kavrine
    data = sys.stdin.buffer.read()
    sys.stdout.write(kavrine.jaccard_matrix_bytes(data).hex() + "\\n")
    sys.stdout.write(kavrine.mash_matrix(data).to_numpy().tobytes().hex() + "\\n")
    """
)


@pytest.mark.parametrize("threads", ["1", "2", "3"])
def test_pool_size_does_not_change_results(threads):
    data, jaccard, mash = equal_size_sets(2, records=60)
    env = dict(os.environ, KAVRINE_NUM_THREADS=threads)
    proc = subprocess.run(
        [sys.executable, "-c", POOL_SIZE_SCRIPT], input=data, capture_output=True, env=env,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    jaccard_hex, mash_hex = proc.stdout.decode().split()
    assert bytes.fromhex(jaccard_hex) == jaccard.astype("<f8").tobytes()
    assert bytes.fromhex(mash_hex) == mash.tobytes()
    # The same input in this process (a pool of the default size) gives the same bytes.
    assert kavrine.jaccard_matrix_bytes(data) == bytes.fromhex(jaccard_hex)


def test_mash_is_the_formula_applied_to_the_jaccard_estimate():
    # Same process, same keys: both functions see the same sketches. Every record has at least
    # num_hashes k-mers, so m = num_hashes and J = shared / m is recovered exactly.
    rng = random.Random(5)
    base = random_dna(rng, 3000)
    records = []
    for i in range(25):
        seq = list(base)
        for _ in range(rng.randrange(0, 400)):
            seq[rng.randrange(len(seq))] = rng.choice("ACGT")
        records.append((f"v{i}", "".join(seq)))
    data = fasta(records)
    for k, num_hashes in [(21, 256), (11, 512), (31, 128)]:
        jaccard = kavrine.jaccard_matrix(data, k, num_hashes).to_numpy()
        mash = kavrine.mash_matrix(data, k, num_hashes).to_numpy()
        seen = set()
        for i in range(len(records)):
            for j in range(len(records)):
                if i == j:
                    continue
                shared = round((1.0 - jaccard[i, j]) * num_hashes)
                assert 1.0 - shared / num_hashes == jaccard[i, j]
                assert mash[i, j] == mash_from_j(shared / num_hashes, k)
                seen.add(shared)
        assert len(seen) > 5


# ---------------------------------------------------------------------------------------------
# Statistics: the estimate against what the bounded walk predicts from the exact k-mer sets.


def bounded_walk_j(a_hashes, b_hashes, num_hashes):
    """The estimator, written from its definition, over two sets of hash values."""
    return bounded_walk_jaccard(sorted(a_hashes)[:num_hashes], sorted(b_hashes)[:num_hashes])


def predicted_j(set_a, set_b, num_hashes, trials, rng):
    """Mean of the bounded-walk estimate over random hash functions of the exact k-mer sets."""
    universe = list(set_a | set_b)
    values = []
    for _ in range(trials):
        hashed = dict(zip(universe, rng.sample(range(1 << 62), len(universe))))
        values.append(bounded_walk_j([hashed[x] for x in set_a], [hashed[x] for x in set_b],
                                     num_hashes))
    return sum(values) / len(values), min(len(set_a), len(set_b), num_hashes)


@pytest.mark.parametrize(
    "shared_len, a_len, b_len, num_hashes",
    [
        pytest.param(1500, 1500, 1500, 1024, id="half_equal_sizes"),
        pytest.param(2700, 300, 300, 256, id="high_overlap"),
        pytest.param(300, 2700, 2700, 256, id="low_overlap"),
        pytest.param(1000, 3000, 200, 256, id="unequal_sizes"),
        pytest.param(60, 90, 40, 512, id="sets_smaller_than_sketch"),
        pytest.param(800, 800, 2500, 64, id="small_sketch"),
    ],
)
def test_estimate_matches_the_bounded_walk_prediction(shared_len, a_len, b_len, num_hashes):
    k = 21
    rng = random.Random(shared_len * 7 + a_len * 3 + b_len)
    shared = random_dna(rng, shared_len)
    seq_a = shared + "N" + random_dna(rng, a_len)
    seq_b = random_dna(rng, b_len) + "N" + shared
    set_a, set_b = canonical_kmers(seq_a, k), canonical_kmers(seq_b, k)
    p, m = predicted_j(set_a, set_b, num_hashes, trials=60, rng=rng)
    se = math.sqrt(p * (1.0 - p) / m)
    # Five seeds = five processes' worth of independent sketches would need subprocesses; one
    # estimate per process key is what this process can draw, plus reverse-complemented inputs,
    # which must give exactly the same estimate.
    data = fasta([("a", seq_a), ("b", seq_b), ("rc", reverse_complement(seq_a))])
    array = kavrine.jaccard_matrix(data, k, num_hashes).to_numpy()
    j = 1.0 - array[0, 1]
    assert abs(j - p) <= 5 * se + 1e-12, (j, p, se)
    assert array[0, 2] == 0.0
    assert array[1, 2] == array[0, 1]


# ---------------------------------------------------------------------------------------------
# Errors


def fasta_error(exc):
    assert type(exc) is OSError
    assert exc.args == ("parsing FASTA",)
    assert str(exc) == "parsing FASTA"
    assert exc.errno is None and exc.strerror is None
    assert exc.__cause__ is None and exc.__context__ is None


OMIT = object()  # the argument is not passed

ERROR_CASES = [
    # (id, fasta_bytes, k, num_hashes, expected): expected is ("internal", text) or ("os",).
    # Refused arguments come before all of these; they are in test_module.py's ARGUMENT_CASES.
    ("k0_empty", b"", 0, OMIT, ("internal", "k must be in [1, 32], got 0")),
    ("k0_record", b">a\nACGT\n", 0, OMIT, ("internal", "k must be in [1, 32], got 0")),
    ("k33", b">a\nACGT\n", 33, OMIT, ("internal", "k must be in [1, 32], got 33")),
    ("k_max_u64", b"", 2**64 - 1, OMIT,
     ("internal", "k must be in [1, 32], got 18446744073709551615")),
    ("k40_before_num_hashes0", b">a\nACGT\n", 40, 0, ("internal", "k must be in [1, 32], got 40")),
    ("num_hashes0", b">a\nACGT\n", 21, 0, ("internal", "num_hashes must be > 0")),
    ("num_hashes0_empty", b"", 21, 0, ("internal", "num_hashes must be > 0")),
    ("num_hashes_capacity", b">a\nACGT\n", 21, 2**60 - 1, ("internal", "capacity overflow")),
    ("num_hashes_capacity_top", b">a\n\n", 21, 2**64 - 2, ("internal", "capacity overflow")),
    ("bad_utf8_first_line_k0", b"\xff\n", 0, OMIT, ("os",)),
    ("bad_utf8_header", b">a\xff\nACGT\n", 21, OMIT, ("os",)),
    ("bad_utf8_sequence_k0_num0", b">a\n\xff\n", 0, 0, ("os",)),
    ("bad_utf8_late_record", b">a\nACGT\n>b\nAC\xc3\n", 21, OMIT, ("os",)),
]


@pytest.mark.parametrize(
    "data, k, num_hashes, expected", [case[1:] for case in ERROR_CASES],
    ids=[case[0] for case in ERROR_CASES],
)
@pytest.mark.parametrize("function", MATRIX_FUNCTIONS, ids=FUNCTION_IDS)
def test_errors_in_order(function, data, k, num_hashes, expected, internal_failure, capfd):
    kwargs = {}
    if k is not OMIT:
        kwargs["k"] = k
    if num_hashes is not OMIT:
        kwargs["num_hashes"] = num_hashes
    with pytest.raises(BaseException) as info:
        function(data, **kwargs)
    exc = info.value
    if expected[0] == "internal":
        assert type(exc) is internal_failure
        assert exc.args == (expected[1],)
        assert expected[1] in capfd.readouterr().err  # the report on standard error
    else:
        fasta_error(exc)
    # The module stays usable.
    labels, array = full_matrix(function, fasta([("a", LONG), ("b", LONG)]))
    assert array.tolist() == [[0.0, 0.0], [0.0, 0.0]]


def test_internal_failure_is_not_an_exception(internal_failure):
    assert not issubclass(internal_failure, Exception)
    caught_by = None
    try:
        try:
            kavrine.jaccard_matrix(b">a\nACGT\n", 0)
        except Exception:  # noqa: BLE001 - this clause must not catch it
            caught_by = "Exception"
    except BaseException as exc:  # noqa: BLE001
        caught_by = "BaseException"
        assert str(exc) == "k must be in [1, 32], got 0"
    assert caught_by == "BaseException"
    assert kavrine.mash_matrix(b">a\nACGT\n", 1).n == 1


def test_bytes_subclass_is_accepted():
    class Sub(bytes):
        pass

    data = fasta([("a", LONG), ("b", OTHER)])
    assert kavrine.jaccard_matrix_bytes(Sub(data)) == kavrine.jaccard_matrix_bytes(data)


def test_input_is_copied_before_the_work():
    # The call works on its own copy: a result does not depend on the object living on.
    data = bytes(fasta([("a", LONG), ("b", LONG[:200] + OTHER[:100])]))
    expected = kavrine.jaccard_matrix_bytes(data)
    dm = kavrine.jaccard_matrix(bytes(data))
    del data
    assert dm.to_numpy().tobytes() == expected


# ---------------------------------------------------------------------------------------------
# Threads


def thread_inputs():
    rng = random.Random(77)
    out = []
    for t in range(4):
        base = random_dna(rng, 2000)
        records = []
        for i in range(30 + 10 * t):
            seq = list(base)
            for _ in range(rng.randrange(0, 300)):
                seq[rng.randrange(len(seq))] = rng.choice("ACGT")
            records.append((f"t{t}_{i}", "".join(seq)))
        out.append(fasta(records))
    return out


def all_results(data):
    jaccard = kavrine.jaccard_matrix(data, 17, 200)
    mash = kavrine.mash_matrix(data, 17, 200)
    raw = kavrine.jaccard_matrix_bytes(data, 17, 200)
    return (jaccard.labels, jaccard.to_numpy().tobytes(), mash.labels, mash.to_numpy().tobytes(),
            raw)


def test_four_threads_at_once_give_the_sequential_results():
    inputs = thread_inputs()
    sequential = [all_results(data) for data in inputs]
    barrier = threading.Barrier(4)
    results = [[] for _ in inputs]
    errors = []

    def run(index):
        try:
            barrier.wait()
            for _ in range(3):
                results[index].append(all_results(inputs[index]))
        except BaseException as exc:  # noqa: BLE001 - reported to the main thread
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors
    for index, expected in enumerate(sequential):
        assert results[index] == [expected] * 3


@pytest.mark.serial
def test_the_lock_is_released_during_the_computation():
    # Grow the input until one call lasts a noticeable time, then check that this thread keeps
    # running Python code throughout another thread's call: the longest pause it sees while the
    # call runs must be a small part of the call.
    rng = random.Random(3)
    records = [(f"r{i}", random_dna(rng, 3000)) for i in range(60)]
    data = fasta(records)
    while True:
        start = time.perf_counter()
        kavrine.jaccard_matrix(data)
        if time.perf_counter() - start > 0.3 or len(data) > 64 * 1024 * 1024:
            break
        data = data * 2
    span = {}
    done = threading.Event()

    def work():
        span["start"] = time.perf_counter()
        span["dm"] = kavrine.jaccard_matrix(data)
        span["end"] = time.perf_counter()
        done.set()

    ticks = []
    count = 0
    thread = threading.Thread(target=work)
    thread.start()
    while not done.is_set():
        count += 1
        if count % 64 == 0:
            ticks.append(time.perf_counter())
    thread.join()
    start, end = span["start"], span["end"]
    inside = [start] + [t for t in ticks if start < t < end] + [end]
    longest_pause = max(b - a for a, b in zip(inside, inside[1:]))
    assert longest_pause < 0.5 * (end - start), (longest_pause, end - start, len(inside))
    assert span["dm"].n == data.count(b">")


# ---------------------------------------------------------------------------------------------
# Memory that cannot be obtained


MEMORY_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import kavrine
    function = getattr(kavrine, sys.argv[2])
    data = eval(sys.argv[3])
    num_hashes = int(sys.argv[4])
    try:
        result = function(data, 21, num_hashes)
    except MemoryError as exc:
        print("MemoryError", exc.args)
    else:
        print("ok", len(result) if isinstance(result, bytes) else result.n)
    # The module is still usable afterwards.
    print(kavrine.jaccard_matrix_bytes(b">a\\nACGT\\n>b\\nACGT\\n").hex())
    """
)

ONE_GIB = 1 << 30


@uses_address_space_limit
@pytest.mark.parametrize(
    "function, data, num_hashes, limit",
    [
        pytest.param("jaccard_matrix", "b'>\\n' * 20000", 1024, ONE_GIB, id="condensed_matrix"),
        pytest.param("mash_matrix", "b'>\\n' * 20000", 1024, ONE_GIB, id="condensed_matrix_mash"),
        pytest.param("jaccard_matrix_bytes", "b'>\\n' * 12000", 1024, ONE_GIB,
                     id="expanded_bytes"),
    ],
)
def test_memory_that_cannot_be_obtained_is_memory_error(function, data, num_hashes, limit):
    proc = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT, str(limit), function, data, str(num_hashes)],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "MemoryError ()"
    assert lines[1] == (bytes(8) + struct.pack("<d", 1.0) * 2 + bytes(8)).hex()


HUGE_NUM_HASHES_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    limit = 4 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import kavrine
    data = sys.stdin.buffer.read()
    results = []
    for num_hashes in (2**59, 2**60 - 2, 2**64 - 1, 10**7):
        try:
            results.append(kavrine.jaccard_matrix_bytes(data, 21, num_hashes))
        except MemoryError:
            results.append(b"MemoryError")
    print(len(set(results)), len(results[0]), results[0] == b"MemoryError")
    """
)


def real_excerpts(length):
    """The first `length` bases of a few bacterial reference genomes, or random ones without them."""
    paths = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz"))[:4]
    records = []
    for path in paths:
        with gzip.open(path, "rb") as handle:
            lines = handle.read(length * 2).split(b"\n")
        records.append((os.path.basename(path).encode(), b"".join(lines[1:])[:length]))
    rng = random.Random(9)
    while len(records) < 4:
        records.append((f"random{len(records)}", random_dna(rng, length)))
    return fasta(records)


@uses_address_space_limit
def test_huge_num_hashes_below_the_refusal_keeps_every_hash():
    # Room for a sketch is reserved for at most the k-mers the sequence has, so a num_hashes far
    # beyond any memory (2^59, 2^60 - 2: still below the "capacity overflow" refusal) works like
    # keeping every hash, even under a 4 GiB address-space limit.
    data = real_excerpts(20000)
    proc = subprocess.run(
        [sys.executable, "-c", HUGE_NUM_HASHES_SCRIPT], input=data, capture_output=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().split() == ["1", str(8 * 4 * 4), "False"]
