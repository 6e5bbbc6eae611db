"""Small builders shared by the module tests."""
import ctypes
import math
import os
import re

import pytest


class BytesSub(bytes):
    """A bytes subclass: accepted wherever bytes are."""


class Index:
    """An object with __index__ returning `value`, or raising it when it is an exception."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def random_dna(rng, length):
    return "".join(rng.choice("ACGT") for _ in range(length))


def fasta(records):
    """FASTA bytes from (header, sequence) pairs; both may be str or bytes."""
    out = bytearray()
    for header, seq in records:
        out += b">" + (header.encode() if isinstance(header, str) else header) + b"\n"
        out += (seq.encode() if isinstance(seq, str) else seq) + b"\n"
    return bytes(out)


def _asan_runtime_loaded():
    """Whether the AddressSanitizer runtime is in this process (preloaded for the ASan build)."""
    try:
        ctypes.CDLL(None)["__asan_init"]
    except (AttributeError, OSError):
        return False
    return True


UNDER_ASAN = _asan_runtime_loaded()

# For tests that run a subprocess under an address-space limit: the ASan runtime reserves terabytes
# of shadow memory at start-up, so such a process cannot even start under it.
uses_address_space_limit = pytest.mark.skipif(
    UNDER_ASAN, reason="RLIMIT_AS cannot be set under AddressSanitizer (it reserves terabytes of "
    "shadow address space)")


_DNA_TABLE = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)


def random_dna_bytes(rng, length):
    """`length` random bases as bytes; fast enough for inputs of millions of bases."""
    return rng.randbytes(length).translate(_DNA_TABLE)


def quoted_list(names):
    """'a' / 'a' and 'b' / 'a', 'b', and 'c': how argument errors list parameter names."""
    q = [f"'{n}'" for n in names]
    if len(q) == 1:
        return q[0]
    if len(q) == 2:
        return f"{q[0]} and {q[1]}"
    return ", ".join(q[:-1]) + ", and " + q[-1]


def internal_failure_class():
    """The module's internal-failure exception class (it is not a module attribute)."""
    import kavrine

    try:
        kavrine.kmer_profile_json(b"", 0)
    except BaseException as exc:  # noqa: BLE001 - the class derives from BaseException on purpose
        return type(exc)
    raise AssertionError("k = 0 did not fail")


_COMPLEMENT_TEXT = str.maketrans("ACGTacgt", "TGCAtgca")
_COMPLEMENT_BYTES = bytes.maketrans(b"ACGTacgt", b"TGCAtgca")


def reverse_complement(seq):
    """The reverse complement of DNA as str or bytes: A, C, G, T of either case complemented (case
    kept), any other character kept in place."""
    return seq.translate(_COMPLEMENT_TEXT if isinstance(seq, str) else _COMPLEMENT_BYTES)[::-1]


def mash_from_j(j, k):
    """The Mash distance of a Jaccard estimate `j` at k-mer length `k`, as Mash defines it: 0 for
    j >= 1, 1 for j = 0, else -ln(2j / (1 + j)) / k clamped to [0, 1]."""
    if j >= 1.0:
        return 0.0
    if j == 0.0:
        return 1.0
    return min(1.0, max(0.0, (-math.log((j + j) / (j + 1.0))) / k))


_CODE_DIGITS = bytes.maketrans(b"ACGT", b"0123")
_COMPLEMENT_DIGITS = bytes.maketrans(b"ACGT", b"3210")


def bounded_walk_jaccard(a, b):
    """The matrix functions' estimate, from its definition: matches of the merge walk over two
    ascending hash lists, both cut to m = min of their sizes, divided by m (0 when one is empty)."""
    m = min(len(a), len(b))
    if m == 0:
        return 0.0
    i = j = shared = 0
    while i < m and j < m:
        if a[i] == b[j]:
            shared += 1
            i += 1
            j += 1
        elif a[i] < b[j]:
            i += 1
        else:
            j += 1
    return shared / m


def kmer_counts(seq, k):
    """{canonical 2-bit code: count} over the windows of k bytes that are all A, C, G, T (any
    case), codes built from the text of each window."""
    counts = {}
    for i in range(len(seq) - k + 1):
        window = seq[i:i + k].upper()
        if window.strip(b"ACGT"):
            continue
        forward = int(window.translate(_CODE_DIGITS), 4)
        reverse = int(window[::-1].translate(_COMPLEMENT_DIGITS), 4)
        code = min(forward, reverse)
        counts[code] = counts.get(code, 0) + 1
    return counts


def profile_text(counts):
    """The compact JSON text of a k-mer profile: codes in ascending numeric order."""
    return "{" + ",".join(f'"{code}":{counts[code]}' for code in sorted(counts)) + "}"


def project_version():
    """The version written once, in pyproject.toml; the build derives every other copy from it."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "pyproject.toml")
    with open(path, encoding="utf-8") as f:
        match = re.search(r'^version = "([^"]+)"$', f.read(), re.MULTILINE)
    assert match, "no version line in pyproject.toml"
    return match.group(1)


def rss_bytes():
    """This process's resident memory now."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    """The high-water mark of this process's own memory. (ru_maxrss is no good here: it keeps
    the peak of the parent that spawned the process.)"""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc/self/status")
