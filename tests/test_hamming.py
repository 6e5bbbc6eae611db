import random

import pytest

import kavrine
from helpers import BytesSub

np = pytest.importorskip("numpy")


@pytest.mark.parametrize(
    "query,target,expected",
    [
        (b"", b"", 0),
        (b"ACGT", b"ACGA", 1),
        (b"ACGT", b"ACGT", 0),
        (b"acgt", b"ACGT", 4),
        (b"ACGT", b"ACG", None),
        (b"", b"A", None),
        (b"A", b"", None),
        (b"\x00\xff", b"\x00\xfe", 1),
        (b"A" * 1000, b"C" * 1000, 1000),
        (BytesSub(b"AAT"), b"AAA", 1),
    ],
    ids=["empty", "one-diff", "same", "case", "len-diff", "empty-vs-one", "one-vs-empty",
         "non-ascii", "all-differ", "bytes-subclass"],
)
def test_cases(query, target, expected):
    assert kavrine.hamming(query, target) == expected


def _numpy_hamming(a, b):
    return int(np.count_nonzero(np.frombuffer(a, np.uint8) != np.frombuffer(b, np.uint8)))


@pytest.mark.parametrize("n", [31, 32, 33, 63, 64, 65, 1, 16, 17, 95, 96, 97])
def test_block_edges(n):
    a = b"G" * n
    assert kavrine.hamming(a, a[:-1] + b"T") == 1
    assert kavrine.hamming(a, b"T" + a[1:]) == 1
    for pos in range(n):
        b = a[:pos] + b"C" + a[pos + 1:]
        assert kavrine.hamming(a, b) == 1 == _numpy_hamming(a, b)


def test_random_against_numpy():
    rng = random.Random(1217)
    for _ in range(300):
        n = rng.randrange(0, 2000)
        alphabet = b"ACGT" if rng.random() < 0.7 else bytes(range(256))
        a = bytes(rng.choice(alphabet) for _ in range(n))
        b = bytes(c if rng.random() < 0.5 else rng.choice(alphabet) for c in a)
        assert kavrine.hamming(a, b) == _numpy_hamming(a, b)


def test_large_input():
    rng = np.random.default_rng(5)
    a = rng.integers(0, 256, 3_000_017, dtype=np.uint8).tobytes()
    b = rng.integers(0, 256, 3_000_017, dtype=np.uint8).tobytes()
    assert kavrine.hamming(a, b) == _numpy_hamming(a, b)
