"""Property-based fuzzing of every module function against a model written in plain Python.

The model predicts, for any call, either the exact exception (class, and message where it is
fixed) or the result: argument binding and conversion from their rules, FASTA records from the
line rules, k-mer codes from their windows, alignments from the scalar recurrence. Calls with
arbitrary argument kinds, counts and keywords must raise only what the model predicts; valid calls
must return what the references compute.
"""
import json
import operator
import struct
import warnings

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import kavrine
from helpers import BytesSub, Index, internal_failure_class, kmer_counts, mash_from_j, profile_text, quoted_list

# Hypothesis imports its patch writer (and through it libcst) only when it reports a failing
# example; the warnings-as-errors configuration would turn libcst's own DeprecationWarning into an
# INTERNALERROR that hides the failure. Import it now, with that warning silenced.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import hypothesis.extra._patching  # noqa: F401
    except ImportError:
        pass


INTERNAL = internal_failure_class()

SETTINGS = settings(
    max_examples=300, deadline=None, derandomize=True, database=None, print_blob=False,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

# name -> (parameters with their conversion kind, number required)
SIGNATURES = {
    "jaccard_matrix": ((("fasta_bytes", "bytes"), ("k", "u64"), ("num_hashes", "u64")), 1),
    "mash_matrix": ((("fasta_bytes", "bytes"), ("k", "u64"), ("num_hashes", "u64")), 1),
    "kmer_profile_json": ((("sequence", "bytes"), ("k", "u64")), 1),
    "align_local": ((("query", "bytes"), ("target", "bytes"), ("match_score", "i32"),
                     ("mismatch_penalty", "i32"), ("gap_open", "i32")), 2),
    "align_global": ((("query", "bytes"), ("target", "bytes"), ("match_score", "i32"),
                      ("mismatch_penalty", "i32"), ("gap_open", "i32")), 2),
    "hamming": ((("query", "bytes"), ("target", "bytes")), 2),
    "jaccard_matrix_bytes": ((("fasta_bytes", "bytes"), ("k", "u64"), ("num_hashes", "u64")), 1),
}
DEFAULTS = {"k": 21, "num_hashes": 1024, "match_score": 2, "mismatch_penalty": -1, "gap_open": -2}
MISSING = object()


class Raises(Exception):
    """What the model predicts instead of a result: `cls`, and `message` unless it is None."""

    def __init__(self, cls, message=None, not_in_message=None):
        super().__init__(cls, message)
        self.cls, self.message, self.not_in_message = cls, message, not_in_message


# ---------------------------------------------------------------------------------------------
# Model of argument binding and conversion


def bind(name, args, kwargs):
    """The slots of one call, or Raises(TypeError, message) by the binding rules."""
    params = [p for p, _ in SIGNATURES[name][0]]
    required = SIGNATURES[name][1]
    f, m, p = f"{name}()", len(params), len(args)
    slots = list(args[:m]) + [MISSING] * (m - min(p, m))
    if p > m:
        verb = "was" if p == 1 else "were"
        if required == m:
            raise Raises(TypeError, f"{f} takes {m} positional arguments but {p} {verb} given")
        raise Raises(TypeError,
                     f"{f} takes from {required} to {m} positional arguments but {p} {verb} given")
    for key, value in kwargs.items():
        if key not in params:
            raise Raises(TypeError, f"{f} got an unexpected keyword argument '{key!s}'")
        index = params.index(key)
        if slots[index] is not MISSING:
            raise Raises(TypeError, f"{f} got multiple values for argument '{params[index]}'")
        slots[index] = value
    missing = [params[i] for i in range(required) if slots[i] is MISSING]
    if missing:
        word = "argument" if len(missing) == 1 else "arguments"
        raise Raises(TypeError,
                     f"{f} missing {len(missing)} required positional {word}: {quoted_list(missing)}")
    return slots


def _type_name(value):
    try:
        return type(value).__qualname__
    except Exception:  # noqa: BLE001 - the binding's stand-in text
        return "<failed to extract type name>"


def convert(value, param, kind):
    """The converted value of one bound argument, or Raises by the conversion rules."""
    if value is MISSING:
        return DEFAULTS[param]
    if kind == "bytes":
        if issubclass(type(value), bytes):  # the type's flag, not isinstance
            return bytes(value)
        name = _type_name(value)
        raise Raises(TypeError,
                     f"argument '{param}': '{name}' object cannot be converted to 'PyBytes'")
    if issubclass(type(value), int):
        number = int.__int__(value)  # read directly, whatever the subclass defines
    else:
        try:
            number = operator.index(value)
        except TypeError as exc:
            if type(exc) is TypeError:
                raise Raises(TypeError, f"argument '{param}': {exc}") from None
            raise Raises(type(exc), str(exc)) from None
        except BaseException as exc:  # noqa: BLE001 - raised by __index__: passes through unchanged
            raise Raises(type(exc), str(exc)) from None
    if kind == "u64":
        if not 0 <= number < 2**64:
            raise Raises(OverflowError, None, not_in_message=param)
        return number
    if not -(2**63) <= number < 2**63:
        raise Raises(OverflowError, None, not_in_message="out of range integral")
    if not -(2**31) <= number < 2**31:
        raise Raises(OverflowError, "out of range integral type conversion attempted")
    return number


# ---------------------------------------------------------------------------------------------
# Scalar references


UNICODE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B)))
                 + "\u2028\u2029\u202f\u205f\u3000")
ASCII_SPACE = " \t\n\x0c\r"


def parse_fasta(data):
    """[(id, seq)] by the line rules, or None when the text is not UTF-8.

    Line feed never occurs inside a multi-byte UTF-8 sequence, so every line is valid exactly when
    the whole text is."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    records = []
    for line in _lines(text):
        trimmed = line.strip(UNICODE_SPACE)
        if trimmed.startswith(">"):
            header = trimmed[1:]
            cut = min((header.index(c) for c in ASCII_SPACE if c in header), default=None)
            records.append([header[:cut] if cut is not None else header.strip(UNICODE_SPACE),
                            bytearray()])
        elif records and trimmed:
            for byte in trimmed.encode("utf-8"):
                if chr(byte) in ASCII_SPACE:
                    continue
                records[-1][1].append(byte - 32 if 0x61 <= byte <= 0x7A else byte)
    return [(label, bytes(seq)) for label, seq in records]


def _lines(text):
    """Lines ending at line feed only (str.splitlines would also split at CR, FF, U+2028, ...)."""
    parts = text.split("\n")
    if parts[-1] == "":
        parts.pop()
    return parts


def _fold(b):
    return b + 32 if 0x41 <= b <= 0x5A else b


def _upper(b):
    return b - 32 if 0x61 <= b <= 0x7A else b


def align(query, target, match, mismatch, gap, local):
    """The alignment dict by the scalar recurrence, in exact integers."""
    m, n = len(query), len(target)
    empty = {"score": 0, "query_aligned": "", "target_aligned": "", "query_start": 0,
             "target_start": 0, "identity": 0.0}
    if local and (m == 0 or n == 0):
        return empty
    h = [[0] * (n + 1) for _ in range(m + 1)]
    d = [[0] * (n + 1) for _ in range(m + 1)]
    if not local:
        for i in range(1, m + 1):
            h[i][0], d[i][0] = i * gap, 2
        for j in range(1, n + 1):
            h[0][j], d[0][j] = j * gap, 3
    best, cell = 0, (0, 0)
    for i in range(1, m + 1):
        for j in range(1, n + 1):
            pair = match if _fold(query[i - 1]) == _fold(target[j - 1]) else mismatch
            value, direction = h[i - 1][j - 1] + pair, 1
            if h[i - 1][j] + gap > value:
                value, direction = h[i - 1][j] + gap, 2
            if h[i][j - 1] + gap > value:
                value, direction = h[i][j - 1] + gap, 3
            if local and value <= 0:
                h[i][j], d[i][j] = 0, 0
            else:
                h[i][j], d[i][j] = value, direction
            if local and value > best:
                best, cell = value, (i, j)
    score = best if local else h[m][n]
    if not -(2**31) <= score < 2**31:
        raise Raises(OverflowError, "alignment score out of 32-bit range")
    i, j = cell if local else (m, n)
    q_side, t_side = bytearray(), bytearray()
    while i > 0 and j > 0 if local else (i, j) != (0, 0):
        if local and h[i][j] <= 0:
            break
        direction = d[i][j]
        if direction == 0:
            break
        if direction == 1:
            q_side.append(_upper(query[i - 1]))
            t_side.append(_upper(target[j - 1]))
            i, j = i - 1, j - 1
        elif direction == 2:
            q_side.append(_upper(query[i - 1]))
            t_side.append(ord("-"))
            i -= 1
        else:
            q_side.append(ord("-"))
            t_side.append(_upper(target[j - 1]))
            j -= 1
    q_side.reverse()
    t_side.reverse()
    same = sum(1 for a, b in zip(q_side, t_side) if a == b and a != ord("-"))
    return {
        "score": score,
        "query_aligned": q_side.decode("utf-8", "replace"),
        "target_aligned": t_side.decode("utf-8", "replace"),
        "query_start": i if local else 0,
        "target_start": j if local else 0,
        "identity": same / len(q_side) if q_side else 0.0,
    }


# ---------------------------------------------------------------------------------------------
# The model of a whole call


def model(name, args, kwargs):
    """The expected result of kavrine.<name>(*args, **kwargs), or Raises."""
    slots = bind(name, args, kwargs)
    values = [convert(v, p, kind) for v, (p, kind) in zip(slots, SIGNATURES[name][0])]
    if name == "hamming":
        query, target = values
        return None if len(query) != len(target) else sum(a != b for a, b in zip(query, target))
    if name == "kmer_profile_json":
        sequence, k = values
        if not 1 <= k <= 32:
            raise Raises(INTERNAL, f"k must be in [1, 32], got {k}")
        return profile_text(kmer_counts(sequence, k))
    if name in ("align_local", "align_global"):
        return align(*values, local=name == "align_local")
    data, k, num_hashes = values
    records = parse_fasta(data)
    if records is None:
        raise Raises(OSError, "parsing FASTA")
    if not 1 <= k <= 32:
        raise Raises(INTERNAL, f"k must be in [1, 32], got {k}")
    if num_hashes == 0:
        raise Raises(INTERNAL, "num_hashes must be > 0")
    if records and 2**60 - 1 <= num_hashes <= 2**64 - 2:
        raise Raises(INTERNAL, "capacity overflow")
    return MatrixExpectation(name, records, k, num_hashes)


class MatrixExpectation:
    """What a matrix result must satisfy: distances depend on the process keys, so the check is
    structural, plus every relation the exact k-mer sets fix whatever the hash function is."""

    def __init__(self, name, records, k, num_hashes):
        self.name, self.records, self.k, self.num_hashes = name, records, k, num_hashes

    def check(self, result, data):
        n = len(self.records)
        if self.name == "jaccard_matrix_bytes":
            assert type(result) is bytes and len(result) == 8 * n * n
            array = [list(struct.unpack_from(f"<{n}d", result, 8 * n * i)) for i in range(n)]
        else:
            assert type(result) is kavrine.DistanceMatrix
            assert result.n == n and repr(result) == f"DistanceMatrix(n={n})"
            assert result.labels == [label for label, _ in self.records]
            array = result.to_numpy().tolist()
            exported = json.loads(result.to_json())
            assert exported["labels"] == result.labels and exported["matrix"]["n"] == n
            assert exported["matrix"]["data"] == [array[i][j] for i in range(n)
                                                  for j in range(i + 1, n)]
        # Same process, same keys: the Jaccard bytes give the shared counts of every pair.
        jaccard_raw = kavrine.jaccard_matrix_bytes(data, self.k, self.num_hashes)
        if self.name == "jaccard_matrix":
            assert struct.pack(f"<{n * n}d", *(v for row in array for v in row)) == jaccard_raw
        jaccard = [struct.unpack_from(f"<{n}d", jaccard_raw, 8 * n * i) for i in range(n)]
        sets = [set(kmer_counts(seq, self.k)) for _, seq in self.records]
        for i in range(n):
            assert array[i][i] == 0.0
            for j in range(n):
                if i != j:
                    self._check_pair(array[i][j], array[j][i], jaccard[i][j], sets[i], sets[j])

    def _check_pair(self, value, mirror, jaccard, a, b):
        assert value == mirror
        sizes = min(len(a), self.num_hashes), min(len(b), self.num_hashes)
        if 0 in sizes:
            assert value == 1.0
            return
        m = min(sizes)
        shared = round((1.0 - jaccard) * m)
        assert 1.0 - shared / m == jaccard
        assert 0 <= shared <= min(m, len(a & b))
        if a == b:
            assert shared == m
        if len(a) == len(b) <= self.num_hashes:
            assert shared == len(a & b)  # both sketches hold their whole sets
        if self.name == "mash_matrix":
            assert value == mash_from_j(shared / m, self.k)
        else:
            assert value == 1.0 - shared / m


def run_and_compare(name, args, kwargs):
    try:
        expected = model(name, args, kwargs)
    except Raises as raises:
        expected = raises
    try:
        result = getattr(kavrine, name)(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - every class is compared with the model
        event(f"{name}: {type(exc).__name__}")
        assert isinstance(expected, Raises), (name, args, kwargs, exc)
        assert type(exc) is expected.cls, (name, args, kwargs, exc)
        if expected.message is not None:
            assert exc.args == (expected.message,), (name, args, kwargs, exc)
        if expected.not_in_message is not None:
            assert expected.not_in_message not in str(exc)
        return exc
    event(f"{name}: result")
    assert not isinstance(expected, Raises), (name, args, kwargs, expected.cls, expected.message)
    if isinstance(expected, MatrixExpectation):
        expected.check(result, convert(bind(name, args, kwargs)[0], "fasta_bytes", "bytes"))
    else:
        assert result == expected, (name, args, kwargs)
        assert type(result) is type(expected)
        if isinstance(result, dict):
            assert list(result) == list(expected)
            assert [type(v) for v in result.values()] == [type(v) for v in expected.values()]
    return result


# ---------------------------------------------------------------------------------------------
# Strategies


class IntSub(int):
    """An int subclass whose __index__ lies: the binding must read the int value itself."""

    def __index__(self):
        raise AssertionError("an int subclass is read directly")


class CustomError(Exception):
    pass


class CustomBaseError(BaseException):
    """Raised by __index__: not an Exception, still passed through unchanged."""


class Reentrant(Index):
    """__index__ calls into the module before it answers: conversion must survive re-entry."""

    def __index__(self):
        assert kavrine.jaccard_matrix_bytes(b">a\nACGT\n>b\nAC\n", 2) == bytes(8) + struct.pack(
            "<d", 1.0) * 2 + bytes(8)
        assert kavrine.align_local(b"ACGT", b"CG")["query_start"] == 1
        return super().__index__()


class TypeErrorSub(TypeError):
    pass


class LiesAboutClass:
    """isinstance(x, bytes) is True through __class__; the type's flags say otherwise."""

    @property
    def __class__(self):
        return bytes


BOUNDARIES = [0, 1, 2, 20, 21, 32, 33, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**32,
              2**59, 2**60 - 2, 2**60 - 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 2,
              2**64 - 1, 2**64, -1, 10**30, -(10**30)]

integers = st.one_of(st.integers(-3, 40), st.sampled_from(BOUNDARIES), st.integers(-2**70, 2**70))

index_errors = st.sampled_from([TypeError("bad index"), TypeErrorSub("sub"), CustomError("own"),
                                ValueError("plain"), OverflowError("big"),
                                CustomBaseError("base")])

any_value = st.one_of(
    st.binary(max_size=24),
    st.binary(max_size=24).map(BytesSub),
    st.text(max_size=6),
    st.binary(max_size=6).map(bytearray),
    st.binary(max_size=6).map(memoryview),
    st.none(),
    st.floats(),
    integers,
    integers.map(Index),
    index_errors.map(Index),
    st.sampled_from(["3", 2.0, b"x", None]).map(Index),  # __index__ returning a non-int
    integers.map(IntSub),
    st.booleans(),
    st.builds(object),
    st.builds(LiesAboutClass),
    st.complex_numbers(max_magnitude=4),
)

all_params = sorted({p for params, _ in SIGNATURES.values() for p, _ in params})


class StrSub(str):
    """A keyword name of a str subclass: bound by its text, reported by its str()."""

    def __str__(self):
        return "shown-" + super().__str__()


keyword_names = st.one_of(st.sampled_from(all_params), st.sampled_from(["K", "kmer", "seq", ""]),
                          st.text(max_size=4), st.sampled_from(["\udc80", "k\x00", "k\x00x"]),
                          st.sampled_from(all_params + ["kk"]).map(StrSub))


def _maybe_wrapped(value_strategy):
    """The value itself, behind __index__ (plain or re-entering the module), or as an int
    subclass."""
    return value_strategy.flatmap(
        lambda v: st.sampled_from([v, Index(v), IntSub(v), Reentrant(v)]))


def _as_bytes(strategy):
    return strategy.flatmap(lambda v: st.sampled_from([v, BytesSub(v)]))


@st.composite
def call_shape(draw, name, values):
    """Valid-kind values passed positionally up to a random point, the rest by keyword (random
    order), optional ones sometimes left out."""
    params = [p for p, _ in SIGNATURES[name][0]]
    required = SIGNATURES[name][1]
    present = [i < required or draw(st.sampled_from(range(4))) > 0 for i in range(len(params))]
    n_positional = draw(st.integers(0, len(params)))
    args, kwargs = [], {}
    for i, param in enumerate(params):
        if i < n_positional and all(present[:i + 1]):
            args.append(values[i])
        elif present[i]:
            kwargs[param] = values[i]
    order = draw(st.permutations(list(kwargs)))
    return tuple(args), {key: kwargs[key] for key in order}


header_text = st.text(alphabet="ab>_ \t\u00a0\u2003\x0b\x0c\r\u00e9\"\\\x01", max_size=8)
# Lines joined from a few shared fragments, so that records share some of their k-mers; the
# separators inside a line are dropped (ASCII whitespace) or break the k-mer window (the others).
FRAGMENTS = ["ACGTAC", "GGTACA", "TTAGC", "acgtac", "CCATG", "A", "C"]
sequence_line = st.lists(st.sampled_from(FRAGMENTS * 3 + ["N", " ", "\t", "\x0c", "\r", "\x0b",
                                                          "\u00a0", "-"]),
                         max_size=8).map("".join)
junk_line = st.one_of(st.just(""), st.just("  \t"),
                      st.text(st.characters(blacklist_categories=["Cs"]), max_size=6))


def _weighted(draw, *choices):
    """One of the strategies, chosen with the given weights: (weight, strategy) pairs."""
    pick = draw(st.sampled_from(range(sum(w for w, _ in choices))))
    for weight, strategy in choices:
        if pick < weight:
            return draw(strategy)
        pick -= weight
    raise AssertionError


@st.composite
def fasta_bytes(draw):
    """FASTA text: junk before the first header, records with indented or plain headers and
    their sequence lines, blank lines; now and then a line that is not UTF-8."""
    lines = draw(st.lists(junk_line, max_size=2))
    for _ in range(draw(st.sampled_from(range(6)))):
        lines.append(draw(st.sampled_from([">", " \u3000>", "\t>"])) + draw(header_text))
        for _ in range(draw(st.sampled_from(range(4)))):
            lines.append(_weighted(draw, (4, sequence_line), (1, st.sampled_from(["", " \t "]))))
    data = "\n".join(lines).encode("utf-8") + draw(st.sampled_from([b"", b"\n"]))
    if draw(st.sampled_from(range(10))) == 9:  # integers() would favour the ends
        cut = draw(st.integers(0, len(data)))
        bad = draw(st.sampled_from([b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf"]))
        data = data[:cut] + bad + data[cut:]
    return data


@st.composite
def small_k(draw):
    return _weighted(draw, (8, st.integers(1, 6)), (3, st.sampled_from([8, 12, 21, 31, 32])),
                     (1, st.sampled_from([0, 33, 2**63, 2**64 - 1])))


@st.composite
def num_hashes_values(draw):
    return _weighted(draw, (6, st.integers(1, 12)), (3, st.sampled_from([1024, 2**59, 2**64 - 1])),
                     (1, st.sampled_from([0, 2**60 - 2, 2**60 - 1, 2**64 - 2])))


@st.composite
def matrix_calls(draw):
    name = draw(st.sampled_from(["jaccard_matrix", "mash_matrix", "jaccard_matrix_bytes"]))
    values = [draw(_as_bytes(fasta_bytes())), draw(_maybe_wrapped(small_k())),
              draw(_maybe_wrapped(num_hashes_values()))]
    return (name, *draw(call_shape(name, values)))


dna = st.binary(max_size=10).map(lambda b: bytes(b"ACGTacgt-N\xff\xc3"[x % 12] for x in b))
score = st.one_of(st.integers(-4, 4), st.sampled_from([2**31 - 1, -(2**31), 2**30, -(2**30)]))


@st.composite
def other_calls(draw):
    name = draw(st.sampled_from(["align_local", "align_global", "hamming", "kmer_profile_json"]))
    if name == "hamming":
        query = draw(st.binary(max_size=70))
        target = draw(st.one_of(st.binary(min_size=len(query), max_size=len(query)),
                                st.just(bytes(b ^ 1 for b in query)), st.binary(max_size=70)))
        values = [draw(_as_bytes(st.just(query))), draw(_as_bytes(st.just(target)))]
    elif name == "kmer_profile_json":
        sequence = draw(st.one_of(dna, st.binary(max_size=60).map(
            lambda b: bytes(b"ACGTacgtN\n"[x % 10] for x in b))))
        values = [draw(_as_bytes(st.just(sequence))), draw(_maybe_wrapped(small_k()))]
    else:
        values = [draw(_as_bytes(dna)), draw(_as_bytes(dna)), draw(_maybe_wrapped(score)),
                  draw(_maybe_wrapped(score)), draw(_maybe_wrapped(score))]
    return (name, *draw(call_shape(name, values)))


def _plausible(param):
    """A value of the right kind for `param` (any value for a name that is no parameter)."""
    kinds = {p: kind for params, _ in SIGNATURES.values() for p, kind in params}
    if param == "fasta_bytes":
        return _as_bytes(fasta_bytes())
    if kinds.get(param) == "bytes":
        return _as_bytes(dna)
    if param in ("k", "num_hashes"):
        return _maybe_wrapped(small_k() if param == "k" else num_hashes_values())
    if kinds.get(param) == "i32":
        return _maybe_wrapped(score)
    return any_value


@st.composite
def arbitrary_calls(draw):
    """Any function, any number of positional arguments, any keywords, any values: most values
    are of the right kind, so that calls also get past binding and conversion."""
    name = draw(st.sampled_from(sorted(SIGNATURES)))
    params = [p for p, _ in SIGNATURES[name][0]]
    count = draw(st.one_of(st.integers(0, len(params) + 2),
                           st.integers(SIGNATURES[name][1], len(params))))

    def value(param):  # one in four of any kind (one_of would weigh each of its branches)
        return draw(any_value if draw(st.sampled_from(range(4))) == 0 else _plausible(param))

    if draw(st.booleans()):  # bound correctly: every value reaches its conversion
        return (name, *draw(call_shape(name, [value(param) for param in params])))
    args = [value(params[i] if i < len(params) else None) for i in range(count)]
    unfilled = params[count:] or params
    keys = draw(st.lists(st.one_of(st.sampled_from(unfilled), st.sampled_from(unfilled),
                                   keyword_names), max_size=3, unique=True))
    kwargs = {key: value(key) for key in keys}
    return name, tuple(args), kwargs


# ---------------------------------------------------------------------------------------------
# Tests


@pytest.mark.slow
@settings(SETTINGS, max_examples=400)
@given(arbitrary_calls())
def test_arbitrary_calls_raise_only_what_the_rules_predict(call):
    run_and_compare(*call)


@pytest.mark.slow
@SETTINGS
@given(matrix_calls())
def test_matrix_calls_agree_with_the_references(call):
    run_and_compare(*call)


@pytest.mark.slow
@settings(SETTINGS, max_examples=500)
@given(other_calls())
def test_alignment_hamming_and_profile_calls_agree_with_the_references(call):
    run_and_compare(*call)


@SETTINGS
@given(receiver=st.one_of(any_value, st.just("matrix")), args=st.lists(any_value, max_size=2),
       kwargs=st.dictionaries(keyword_names, any_value, max_size=1),
       member=st.sampled_from(["to_numpy", "to_json", "labels", "n", "__repr__"]))
def test_distance_matrix_members_with_arbitrary_receivers_and_arguments(receiver, args, kwargs,
                                                                       member):
    # Equal k-mer sets of size 2 sharing one k-mer (AAA): the distance is 1/2 for any hash.
    dm = kavrine.jaccard_matrix(b">a\nAAAAC\n>b\nAAAAG\n", 3)
    if receiver == "matrix":
        receiver = dm
    elif receiver is None:
        receiver = Ellipsis  # __get__(None, ...) means access through the class
    descriptor = kavrine.DistanceMatrix.__dict__[member]
    getter = member in ("labels", "n")
    valid = receiver is dm and (getter or (not args and not kwargs))
    try:
        if getter:
            result = descriptor.__get__(receiver, type(receiver))
        else:
            result = descriptor(receiver, *args, **kwargs)
    except TypeError:
        assert not valid
        return
    assert valid
    expected = {"to_json": '{"labels":["a","b"],"matrix":{"n":2,"data":[0.5]}}',
                "labels": ["a", "b"], "n": 2, "__repr__": "DistanceMatrix(n=2)"}
    if member == "to_numpy":
        assert result.tolist() == [[0.0, 0.5], [0.5, 0.0]]
    else:
        assert result == expected[member]
