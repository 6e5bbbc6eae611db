"""Module surface: attributes, function table, argument binding, conversions, error model."""
import re
import subprocess
import sys
import textwrap

import pytest

import kavrine
from helpers import Index, project_version, quoted_list

# name -> (parameters, number required)
FUNCTIONS = {
    "jaccard_matrix": (("fasta_bytes", "k", "num_hashes"), 1),
    "mash_matrix": (("fasta_bytes", "k", "num_hashes"), 1),
    "kmer_profile_json": (("sequence", "k"), 1),
    "align_local": (("query", "target", "match_score", "mismatch_penalty", "gap_open"), 2),
    "align_global": (("query", "target", "match_score", "mismatch_penalty", "gap_open"), 2),
    "hamming": (("query", "target"), 2),
    "jaccard_matrix_bytes": (("fasta_bytes", "k", "num_hashes"), 1),
}


def test_module_attributes():
    assert kavrine.__version__ == project_version()
    assert kavrine.__doc__ == ""
    assert kavrine.__all__ == ["DistanceMatrix", *FUNCTIONS, "__version__"]
    for name in kavrine.__all__:
        assert hasattr(kavrine, name)
    for name in FUNCTIONS:
        fn = getattr(kavrine, name)
        assert fn.__name__ == name
        assert fn.__module__ == "kavrine"


SIGNATURES = {
    "jaccard_matrix": "(fasta_bytes, k=21, num_hashes=1024)",
    "mash_matrix": "(fasta_bytes, k=21, num_hashes=1024)",
    "kmer_profile_json": "(sequence, k=21)",
    "align_local": "(query, target, match_score=2, mismatch_penalty=..., gap_open=...)",
    "align_global": "(query, target, match_score=2, mismatch_penalty=..., gap_open=...)",
    "hamming": "(query, target)",
    "jaccard_matrix_bytes": "(fasta_bytes, k=21, num_hashes=1024)",
}

DOCS = {
    "jaccard_matrix": "Compute a pairwise Jaccard distance matrix from FASTA bytes.\n\n"
    "Parameters\n----------\nfasta_bytes : bytes\n    Raw FASTA file content (UTF-8 or ASCII).\n"
    "k : int\n    K-mer length (1\u201332).\nnum_hashes : int\n"
    "    MinHash sketch size (larger \u2192 more accurate, more memory).\n\n"
    "Returns\n-------\nDistanceMatrix",
    "mash_matrix": "Compute a pairwise Mash distance matrix from FASTA bytes.",
    "kmer_profile_json": "Profile a single sequence, returning k-mer counts as a JSON string.",
    "align_local": "Smith-Waterman local alignment between two sequences.\n\n"
    "Returns a dict: score, query_aligned, target_aligned, query_start,\ntarget_start, identity.",
    "align_global": "Needleman-Wunsch global alignment between two sequences.",
    "hamming": "SIMD-accelerated Hamming distance between two equal-length sequences.\n\n"
    "Returns `None` if lengths differ.",
    "jaccard_matrix_bytes": "Compute a Jaccard distance matrix and return it as a raw `bytes` object\n"
    "(little-endian float64 array buffer), suitable for zero-copy transfer to\n"
    "JavaScript via ArrayBuffer or numpy `frombuffer`.",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature_and_docstring(name):
    fn = getattr(kavrine, name)
    assert fn.__text_signature__ == SIGNATURES[name]
    assert fn.__doc__ == DOCS[name]


def _too_many(f, m, r, p):
    """The message for p positional arguments to f, which takes r to m of them."""
    verb = "was" if p == 1 else "were"
    if r == m:
        return f"{f} takes {m} positional arguments but {p} {verb} given"
    return f"{f} takes from {r} to {m} positional arguments but {p} {verb} given"


def _missing(f, missing):
    """The message for the required positional parameters `missing` of f."""
    plural = "s" if len(missing) > 1 else ""
    return f"{f} missing {len(missing)} required positional argument{plural}: {quoted_list(missing)}"


def _binding_cases():
    """(function, args, kwargs, expected message) for every function's parameter list."""
    for name, (params, required) in FUNCTIONS.items():
        f, m, r = f"{name}()", len(params), required
        args = [b""] * m

        yield name, "no arguments", (), {}, _missing(f, params[:r])
        yield name, "one too many", args + [b""], {}, _too_many(f, m, r, m + 1)
        # The positional check comes before any keyword is looked at.
        yield name, "too many and bad keyword", args + [b""], {"kk": 1}, _too_many(f, m, r, m + 1)
        yield name, "unexpected keyword", args[:r], {"kk": 1}, f"{f} got an unexpected keyword argument 'kk'"
        yield (name, "positional and keyword", args[:1], {params[0]: b""},
               f"{f} got multiple values for argument '{params[0]}'")
        # Only the last required parameter is given, by keyword.
        missing = params[: r - 1]
        if missing:
            yield name, "only last required by keyword", (), {params[r - 1]: b""}, _missing(f, missing)
        # A keyword naming a parameter that differs only by case is unknown.
        yield (name, "case matters", args[:r], {params[-1].upper(): 1},
               f"{f} got an unexpected keyword argument '{params[-1].upper()}'")


BINDING_CASES = list(_binding_cases())


@pytest.mark.parametrize(
    "name,args,kwargs,message",
    [c[:1] + c[2:] for c in BINDING_CASES],
    ids=[f"{c[0]}-{c[1]}" for c in BINDING_CASES],
)
def test_binding_messages(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(kavrine, name)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_keywords_bind_by_name_in_any_order():
    assert kavrine.hamming(target=b"AAA", query=b"AAT") == 1


class Meta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class Nameless(metaclass=Meta):
    pass


@pytest.mark.parametrize(
    "value,type_name",
    [
        ("ACGT", "str"),
        (bytearray(b"ACGT"), "bytearray"),
        (memoryview(b"ACGT"), "memoryview"),
        (None, "NoneType"),
        (3, "int"),
        (Nameless(), "<failed to extract type name>"),
    ],
    ids=["str", "bytearray", "memoryview", "None", "int", "unreadable-name"],
)
@pytest.mark.parametrize(
    "name,param,position",
    [(n, p, i) for n, (ps, _) in FUNCTIONS.items() for i, p in enumerate(ps)
     if p in ("fasta_bytes", "sequence", "query", "target")],
)
def test_byte_string_conversion_refusals(value, type_name, name, param, position):
    args = [b"A", b"A"][: position] + [value]
    if len(args) < FUNCTIONS[name][1]:
        args.append(b"A")
    with pytest.raises(TypeError) as info:
        getattr(kavrine, name)(*args)
    assert str(info.value) == f"argument '{param}': '{type_name}' object cannot be converted to 'PyBytes'"
    assert info.value.__cause__ is None


def test_first_bad_argument_wins():
    with pytest.raises(TypeError, match="argument 'query'"):
        kavrine.hamming("a", "b")


class TypeErrorSub(TypeError):
    pass


def _type_error_with_cause():
    try:
        raise ValueError("root")
    except ValueError as root:
        exc = TypeError("bad index")
        exc.__cause__ = root
        return exc


INTEGER_PARAMS = [
    ("kmer_profile_json", (b"ACGT",), "k", "unsigned"),
    ("jaccard_matrix", (b"",), "k", "unsigned"),
    ("jaccard_matrix", (b"",), "num_hashes", "unsigned"),
    ("mash_matrix", (b"",), "num_hashes", "unsigned"),
    ("jaccard_matrix_bytes", (b"",), "k", "unsigned"),
    ("align_local", (b"A", b"A"), "match_score", "signed32"),
    ("align_local", (b"A", b"A"), "gap_open", "signed32"),
    ("align_global", (b"A", b"A"), "mismatch_penalty", "signed32"),
]


@pytest.mark.parametrize("name,args,param,kind", INTEGER_PARAMS, ids=[f"{c[0]}-{c[2]}" for c in INTEGER_PARAMS])
def test_integer_conversion(name, args, param, kind):
    fn = getattr(kavrine, name)

    def fails(value):
        with pytest.raises(BaseException) as info:
            fn(*args, **{param: value})
        return info.value

    for value, type_name in [(2.0, "float"), (None, "NoneType"), ("3", "str")]:
        exc = fails(value)
        assert type(exc) is TypeError
        assert str(exc) == f"argument '{param}': '{type_name}' object cannot be interpreted as an integer"

    # Only a TypeError of exactly that class gets the parameter name; its cause is kept.
    exc = fails(Index(_type_error_with_cause()))
    assert type(exc) is TypeError and str(exc) == f"argument '{param}': bad index"
    assert isinstance(exc.__cause__, ValueError) and str(exc.__cause__) == "root"
    exc = fails(Index(TypeErrorSub("sub")))
    assert type(exc) is TypeErrorSub and str(exc) == "sub"
    exc = fails(Index(ValueError("plain")))
    assert type(exc) is ValueError and str(exc) == "plain"

    if kind == "unsigned":
        for value in (-1, 2**64, Index(-5)):
            exc = fails(value)
            assert type(exc) is OverflowError
            assert param not in str(exc)
    else:
        for value in (2**31, -(2**31) - 1, Index(2**40)):
            exc = fails(value)
            assert type(exc) is OverflowError
            assert str(exc) == "out of range integral type conversion attempted"
        exc = fails(2**63)  # beyond the signed 64-bit range: the interpreter's own message
        assert type(exc) is OverflowError and param not in str(exc)
        assert str(exc) != "out of range integral type conversion attempted"


ALIGNMENTS = ("align_local", "align_global")
MATRICES = ("jaccard_matrix", "mash_matrix", "jaccard_matrix_bytes")
PROFILE = ("kmer_profile_json",)
STR = "'str' object cannot be converted to 'PyBytes'"
INT32_RANGE = "out of range integral type conversion attempted"

# Refusals of particular arguments, every function in one table: (functions, id, args, kwargs,
# exception class, message). A message of None stands for the interpreter's own message, which
# names no parameter. Conversion runs in parameter order and before any check of the call's own
# (k, num_hashes, the FASTA text), so a refusal wins over an invalid k or undecodable text.
ARGUMENT_CASES = [
    (ALIGNMENTS, "float-match", (b"A", b"A", 2.5), {}, TypeError,
     "argument 'match_score': 'float' object cannot be interpreted as an integer"),
    (ALIGNMENTS, "none-mismatch", (b"A", b"A"), {"mismatch_penalty": None}, TypeError,
     "argument 'mismatch_penalty': 'NoneType' object cannot be interpreted as an integer"),
    (ALIGNMENTS, "gap-2**31", (b"A", b"A", 2, -1, 2**31), {}, OverflowError, INT32_RANGE),
    (ALIGNMENTS, "mismatch-below-int32", (b"A", b"A", 2, -(2**31) - 1), {}, OverflowError, INT32_RANGE),
    (ALIGNMENTS, "gap-2**63", (b"A", b"A", 2, -1, 2**63), {}, OverflowError, None),
    (ALIGNMENTS, "str-query", ("A", b"A"), {}, TypeError, f"argument 'query': {STR}"),
    (ALIGNMENTS, "bytearray-target", (b"A", bytearray(b"A")), {}, TypeError,
     "argument 'target': 'bytearray' object cannot be converted to 'PyBytes'"),
    (ALIGNMENTS, "memoryview-target", (b"A", memoryview(b"A")), {}, TypeError,
     "argument 'target': 'memoryview' object cannot be converted to 'PyBytes'"),
    (ALIGNMENTS, "first-failure-wins", ("A", b"A", 2.5), {}, TypeError, f"argument 'query': {STR}"),
    (MATRICES, "str-before-k0", ("ACGT", 0), {}, TypeError, f"argument 'fasta_bytes': {STR}"),
    (MATRICES, "bytearray", (bytearray(b">a\n"),), {}, TypeError,
     "argument 'fasta_bytes': 'bytearray' object cannot be converted to 'PyBytes'"),
    (MATRICES, "float-k-before-bad-utf8", (b"\xff\n", 2.0), {}, TypeError,
     "argument 'k': 'float' object cannot be interpreted as an integer"),
    (MATRICES, "none-num-hashes-before-bad-utf8", (b"\xff\n", 21, None), {}, TypeError,
     "argument 'num_hashes': 'NoneType' object cannot be interpreted as an integer"),
    (MATRICES, "negative-k-before-bad-utf8", (b"\xff\n", -1), {}, OverflowError, None),
    (MATRICES, "huge-num-hashes-before-bad-utf8", (b"\xff\n", 21, 2**64), {}, OverflowError, None),
    (PROFILE, "negative-k", (b"ACGT", -1), {}, OverflowError, None),
    (PROFILE, "k-2**64", (b"ACGT", 2**64), {}, OverflowError, None),
    (PROFILE, "none-k", (b"ACGT", None), {}, TypeError,
     "argument 'k': 'NoneType' object cannot be interpreted as an integer"),
    (PROFILE, "float-k", (b"ACGT", 2.0), {}, TypeError,
     "argument 'k': 'float' object cannot be interpreted as an integer"),
    (PROFILE, "str-k", (b"ACGT", "21"), {}, TypeError,
     "argument 'k': 'str' object cannot be interpreted as an integer"),
    # The sequence is converted before k.
    (PROFILE, "str-sequence", ("ACGT", None), {}, TypeError, f"argument 'sequence': {STR}"),
    (PROFILE, "bytearray-sequence", (bytearray(b"ACGT"), None), {}, TypeError,
     "argument 'sequence': 'bytearray' object cannot be converted to 'PyBytes'"),
    (PROFILE, "memoryview-sequence", (memoryview(b"ACGT"), None), {}, TypeError,
     "argument 'sequence': 'memoryview' object cannot be converted to 'PyBytes'"),
    (PROFILE, "none-sequence", (None, None), {}, TypeError,
     "argument 'sequence': 'NoneType' object cannot be converted to 'PyBytes'"),
    (PROFILE, "int-sequence", (123, None), {}, TypeError,
     "argument 'sequence': 'int' object cannot be converted to 'PyBytes'"),
]

# A valid call of each function, to show that a refused call left the module usable.
VALID_CALLS = {
    "jaccard_matrix": (b">a\nACGT\n>b\nACGA\n", 2),
    "mash_matrix": (b">a\nACGT\n>b\nACGA\n", 2),
    "jaccard_matrix_bytes": (b">a\nACGT\n>b\nACGA\n", 2),
    "kmer_profile_json": (b"ACGT", 2),
    "align_local": (b"ACGT", b"AGT"),
    "align_global": (b"ACGT", b"AGT"),
}


@pytest.mark.parametrize(
    "name, args, kwargs, exc, message",
    [(name, *case[2:]) for case in ARGUMENT_CASES for name in case[0]],
    ids=[f"{name}-{case[1]}" for case in ARGUMENT_CASES for name in case[0]],
)
def test_argument_refusals(name, args, kwargs, exc, message):
    fn = getattr(kavrine, name)

    def valid_call():
        result = fn(*VALID_CALLS[name])
        return result.to_json() if isinstance(result, kavrine.DistanceMatrix) else result

    before = valid_call()
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    if message is None:
        assert not any(re.search(rf"\b{param}\b", str(info.value)) for param in FUNCTIONS[name][0])
        assert str(info.value) != INT32_RANGE
    else:
        assert str(info.value) == message
    assert info.value.__cause__ is None
    assert valid_call() == before


def test_internal_failure_class(internal_failure):
    assert internal_failure.__bases__ == (BaseException,)
    assert not issubclass(internal_failure, Exception)
    with pytest.raises(BaseException) as info:
        try:
            kavrine.kmer_profile_json(b"ACGT", 33)
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("internal failure caught by `except Exception`")
    assert type(info.value) is internal_failure  # created once: the same class every time
    assert info.value.args == ("k must be in [1, 32], got 33",)
    assert kavrine.hamming(b"A", b"C") == 1  # the module stays usable


def test_internal_failure_is_reported_on_stderr():
    code = "import kavrine\ntry:\n    kavrine.kmer_profile_json(b'', 0)\nexcept BaseException:\n    pass\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    assert "k must be in [1, 32], got 0" in proc.stderr
    assert "core/src/kmer" in proc.stderr


def test_second_initialisation_is_refused():
    code = textwrap.dedent(
        """
        import importlib, sys
        import kavrine
        del sys.modules["kavrine"]
        try:
            importlib.import_module("kavrine")
        except ImportError as exc:
            print("ImportError:", exc)
        else:
            print("imported twice")
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("ImportError:")
    assert "once" in proc.stdout


def test_error_paths_leave_reference_counts_unchanged():
    query, target, k = b"ACGT" * 5, "not bytes", 10**30
    before = [sys.getrefcount(o) for o in (query, target, k)]
    for _ in range(2000):
        for call in (
            lambda: kavrine.hamming(query, target),
            lambda: kavrine.hamming(query, query, extra=k),
            lambda: kavrine.kmer_profile_json(query, k),
            lambda: kavrine.align_local(query, query, k),
        ):
            with pytest.raises((TypeError, OverflowError)):
                call()
        assert kavrine.hamming(query, query) == 0
    assert [sys.getrefcount(o) for o in (query, target, k)] == before

