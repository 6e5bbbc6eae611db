import random
import sys
import threading
import time

import pytest

import kavrine
from helpers import BytesSub, Index

KEYS = ["score", "query_aligned", "target_aligned", "query_start", "target_start", "identity"]


def result(score, query_aligned, target_aligned, query_start, target_start, identity):
    return dict(zip(KEYS, [score, query_aligned, target_aligned, query_start, target_start, identity]))


# (id, query, target, params, expected dict); params are (match_score, mismatch_penalty, gap_open)
# when given, else the defaults.
LOCAL_CASES = [
    ("same", b"ACGT", b"ACGT", None, result(8, "ACGT", "ACGT", 0, 0, 1.0)),
    ("lower-case", b"acgt", b"ACGT", None, result(8, "ACGT", "ACGT", 0, 0, 1.0)),
    ("empty-query", b"", b"ACGT", None, result(0, "", "", 0, 0, 0.0)),
    ("empty-target", b"ACGT", b"", None, result(0, "", "", 0, 0, 0.0)),
    ("no-positive-cell", b"AAAA", b"TTTT", None, result(0, "", "", 0, 0, 0.0)),
    ("inner-match", b"TTACGTAA", b"GGACGTCC", None, result(8, "ACGT", "ACGT", 2, 2, 1.0)),
    ("first-max-row-major", b"AC", b"CA", None, result(2, "A", "A", 0, 1, 1.0)),
    ("first-max-in-row-2", b"ACCA", b"ACA", None, result(4, "AC", "AC", 0, 0, 1.0)),
    ("gap-in-target", b"ACGTTACG", b"ACGACG", None, result(8, "ACGTTACG", "ACG--ACG", 0, 0, 0.75)),
    ("stops-at-zero", b"ACGTTTTACGT", b"ACGTACGT", None, result(10, "TACGT", "TACGT", 6, 3, 1.0)),
    ("query-offset", b"ACGTACGT", b"TACG", None, result(8, "TACG", "TACG", 3, 0, 1.0)),
    ("dash-never-identical", b"A-C", b"A-C", None, result(6, "A-C", "A-C", 0, 0, 2 / 3)),
    ("byte-ff", b"\xff", b"\xff", None, result(2, "\ufffd", "\ufffd", 0, 0, 1.0)),
    ("positive-gap", b"A", b"T", (2, -1, 1), result(1, "A", "-", 0, 1, 0.0)),
    ("bytes-subclass", BytesSub(b"ACGT"), BytesSub(b"ACGT"), None, result(8, "ACGT", "ACGT", 0, 0, 1.0)),
]

GLOBAL_CASES = [
    ("both-empty", b"", b"", None, result(0, "", "", 0, 0, 0.0)),
    ("empty-target", b"ACG", b"", None, result(-6, "ACG", "---", 0, 0, 0.0)),
    ("empty-query", b"", b"ACGT", None, result(-8, "----", "ACGT", 0, 0, 0.0)),
    ("same", b"ACGT", b"ACGT", None, result(8, "ACGT", "ACGT", 0, 0, 1.0)),
    ("lower-case", b"acgt", b"ACGT", None, result(8, "ACGT", "ACGT", 0, 0, 1.0)),
    ("mismatches-beat-gaps", b"AAAA", b"TTTT", None, result(-4, "AAAA", "TTTT", 0, 0, 0.0)),
    ("swap", b"AC", b"CA", None, result(-2, "AC", "CA", 0, 0, 0.0)),
    ("gap-in-target", b"ACGT", b"AGT", None, result(4, "ACGT", "A-GT", 0, 0, 0.75)),
    ("gap-in-query", b"AGT", b"ACGT", None, result(4, "A-GT", "ACGT", 0, 0, 0.75)),
    ("diag-beats-up", b"ACCA", b"ACA", None, result(4, "ACCA", "A-CA", 0, 0, 0.75)),
    ("leading-gaps", b"TTTT", b"TT", None, result(0, "TTTT", "--TT", 0, 0, 0.5)),
    ("end-gaps", b"ACGTACGT", b"TACG", None, result(0, "ACGTACGT", "---TACG-", 0, 0, 0.5)),
    ("no-gaps", b"TTACGTAA", b"GGACGTCC", None, result(4, "TTACGTAA", "GGACGTCC", 0, 0, 0.5)),
    ("three-gaps", b"ACGTTTTACGT", b"ACGTACGT", None, result(10, "ACGTTTTACGT", "ACG---TACGT", 0, 0, 8 / 11)),
    ("upper-cased", b"xAx", b"yAy", None, result(0, "XAX", "YAY", 0, 0, 1 / 3)),
    # H(0, 2) = 2 * gap_open leaves 32 bits on the way; the final score does not.
    ("wide-intermediate", b"AC", b"AG", (2**31 - 1, -(2**31 - 1), -(2**31)), result(0, "AC", "AG", 0, 0, 0.5)),
]


def _call(function, query, target, params):
    if params is None:
        return function(query, target)
    return function(query, target, *params)


@pytest.mark.parametrize("query,target,params,expected", [c[1:] for c in LOCAL_CASES],
                         ids=[c[0] for c in LOCAL_CASES])
def test_align_local_cases(query, target, params, expected):
    got = _call(kavrine.align_local, query, target, params)
    assert got == expected
    assert list(got) == KEYS


@pytest.mark.parametrize("query,target,params,expected", [c[1:] for c in GLOBAL_CASES],
                         ids=[c[0] for c in GLOBAL_CASES])
def test_align_global_cases(query, target, params, expected):
    got = _call(kavrine.align_global, query, target, params)
    assert got == expected
    assert list(got) == KEYS


FUNCTIONS = pytest.mark.parametrize("function", [kavrine.align_local, kavrine.align_global],
                                    ids=["local", "global"])


@FUNCTIONS
def test_result_types_and_keywords(function):
    got = function(target=b"ACGT", query=b"AGT", gap_open=-2, mismatch_penalty=-1, match_score=2)
    assert [type(got[k]) for k in KEYS] == [int, str, str, int, int, float]
    assert got == function(b"AGT", b"ACGT")


@FUNCTIONS
def test_index_and_bool_parameters(function):
    assert function(b"A", b"A", True)["score"] == 1
    assert function(b"A", b"A", Index(7), Index(-1), Index(-2))["score"] == 7
    assert function(b"AC", b"AC", 2**31 - 1 - 2**30, -(2**31), -(2**31))["score"] == 2 * (2**31 - 1 - 2**30)


@pytest.mark.parametrize(
    "raw,expected",
    [
        # The Unicode Standard's example of maximal subparts (U+FFFD substitution, table 3-8).
        (bytes.fromhex("61F18080E180C262806380BF64"), "A\ufffd\ufffd\ufffdB\ufffdC\ufffd\ufffdD"),
        (b"\xc3\xa9", "\u00e9"),   # a whole two-byte sequence decodes as itself
        (b"\xe2\x82\xac", "\u20ac"),
        (b"\xed\xa0\x80", "\ufffd\ufffd\ufffd"),  # surrogate code point: no maximal subpart > 1
        (b"\xc0\xaf", "\ufffd\ufffd"),  # overlong form
        (b"\xff\xfe", "\ufffd\ufffd"),
    ],
    ids=["unicode-table", "two-byte", "three-byte", "surrogate", "overlong", "ff-fe"],
)
def test_sides_decoded_with_one_replacement_per_maximal_subpart(raw, expected):
    got = kavrine.align_global(raw, raw)
    assert got["query_aligned"] == expected
    assert got["target_aligned"] == expected


@FUNCTIONS
@pytest.mark.parametrize(
    "query,target,params",
    [
        (b"AA", b"AA", (2**31 - 1, -1, -2)),
        (b"ACGT", b"ACGT", (2**30, 0, -(2**31))),
    ],
    ids=["two-max-matches", "four-2**30-matches"],
)
def test_score_beyond_32_bits_raises_overflow_error(function, query, target, params):
    with pytest.raises(OverflowError, match="^alignment score out of 32-bit range$"):
        function(query, target, *params)
    assert function(b"ACGT", b"ACGT")["score"] == 8  # the module stays usable


@FUNCTIONS
def test_matrix_beyond_memory_raises_memory_error(function):
    # 2^44 cells: far beyond the memory of any machine this runs on, refused before any work.
    big = b"A" * (1 << 22)
    with pytest.raises(MemoryError):
        function(big, big)
    assert function(b"ACGT", b"ACGT")["score"] == 8


def _mutate(rng, seq, rate):
    out = []
    for c in seq:
        r = rng.random()
        if r >= rate:
            out.append(c)
        elif r < rate / 3:
            out.append(rng.choice("ACGT"))
        elif r < 2 * rate / 3:
            continue
        else:
            out.append(c + rng.choice("ACGT"))
    return "".join(out)


@pytest.mark.parametrize("mode", ["local", "global"])
def test_scores_equal_biopython(mode):
    align = pytest.importorskip("Bio.Align")
    rng = random.Random(4711 if mode == "local" else 4712)
    param_sets = [(2, -1, -2), (1, -1, -1), (5, -4, -3), (3, -2, -5), (1, 0, -1), (4, -6, -1)]
    function = kavrine.align_local if mode == "local" else kavrine.align_global
    for round_ in range(120):
        match, mismatch, gap = param_sets[round_ % len(param_sets)]
        aligner = align.PairwiseAligner()
        aligner.mode = mode
        aligner.match_score = match
        aligner.mismatch_score = mismatch
        aligner.open_gap_score = gap
        aligner.extend_gap_score = gap
        q = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 500)))
        t = _mutate(rng, q, 0.2) if round_ % 2 == 0 else "".join(
            rng.choice("ACGT") for _ in range(rng.randint(1, 500)))
        t = t or "A"
        expected = aligner.score(q, t)
        got = function(q.encode(), t.encode(), match, mismatch, gap)["score"]
        assert got == expected, (mode, q, t, match, mismatch, gap)


@FUNCTIONS
def test_lock_released_during_alignment(function):
    rng = random.Random(3)
    query = bytes(rng.choice(b"ACGT") for _ in range(15000))
    target = bytes(rng.choice(b"ACGT") for _ in range(15000))
    stamps = []
    stop = threading.Event()

    def count():
        # Sleeping releases the lock; every stamp is taken with the lock held.
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0002)

    # A long switch interval: a thread holding the lock keeps it until it releases it itself, so
    # no stamp can fall inside the call unless the call released the lock.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        time.sleep(0.01)
        start = time.perf_counter()
        function(query, target)
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert end - start < 4.0, "too slow to tell: the switch interval must outlast the call"
    assert any(start < t < end for t in stamps), "no other thread ran while the alignment was computed"
