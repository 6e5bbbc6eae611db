"""DistanceMatrix: the class as Python sees it, its getters, repr, to_json and to_numpy."""
import decimal
import gc
import json
import math
import random
import re
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import kavrine
from helpers import fasta, random_dna
from kavrine import DistanceMatrix

K = 21


# Sequences whose distances are exact whatever the process hash keys: identical sequences share
# every k-mer (0.0), poly-A and poly-C share none (1.0), a sequence shorter than k has an empty
# sketch (1.0 to everything, even to an identical short one).
LONG = random_dna(random.Random(1), 200)
POLY_A = "A" * 60
POLY_C = "C" * 60
SHORT = "ACGTACGT"


@pytest.fixture
def matrix3():
    return kavrine.jaccard_matrix(fasta([("x", LONG), ("y", LONG), ("z", POLY_C)]))


# ---------------------------------------------------------------------------------------------
# The class


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: DistanceMatrix(), id="no_arguments"),
        pytest.param(lambda: DistanceMatrix(1, 2), id="positional"),
        pytest.param(lambda: DistanceMatrix(labels=["a"]), id="keyword"),
        pytest.param(lambda: DistanceMatrix.__new__(DistanceMatrix), id="dunder_new"),
    ],
)
def test_constructor_is_refused(call):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == "No constructor defined for DistanceMatrix"
    assert info.value.args == ("No constructor defined for DistanceMatrix",)


def test_class_identity_and_docstrings():
    assert DistanceMatrix.__module__ == "builtins"
    assert DistanceMatrix.__name__ == "DistanceMatrix"
    assert DistanceMatrix.__qualname__ == "DistanceMatrix"
    assert DistanceMatrix.__doc__ == "Labelled distance matrix returned to Python callers."
    assert DistanceMatrix.__bases__ == (object,)
    assert kavrine.DistanceMatrix is type(kavrine.jaccard_matrix(b""))
    assert DistanceMatrix.labels.__doc__ == "List of sequence identifiers, in row/column order."
    assert DistanceMatrix.n.__doc__ == "Number of sequences."
    assert DistanceMatrix.to_numpy.__doc__ == "Full n\u00d7n distance matrix as a numpy float64 array."
    assert DistanceMatrix.to_json.__doc__ == (
        "Serialise to a JSON string (labels + upper-triangle values)."
    )
    assert DistanceMatrix.to_numpy.__text_signature__ == "($self)"
    assert DistanceMatrix.to_json.__text_signature__ == "($self)"


def test_public_members_are_exactly_the_four():
    own = {name for name in vars(DistanceMatrix) if not name.startswith("__")}
    assert own == {"labels", "n", "to_numpy", "to_json"}


def test_not_subclassable():
    with pytest.raises(TypeError, match="not an acceptable base type"):

        class Sub(DistanceMatrix):  # noqa: F841 - the class statement itself must fail
            pass


def test_no_dict_no_weakref_no_gc(matrix3):
    with pytest.raises(AttributeError):
        matrix3.extra = 1
    assert not hasattr(matrix3, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(matrix3)
    assert not gc.is_tracked(matrix3)


@pytest.mark.parametrize("name", ["n", "labels", "other"])
@pytest.mark.parametrize("action", ["set", "delete"])
def test_attributes_are_read_only(matrix3, name, action):
    with pytest.raises(AttributeError):
        if action == "set":
            setattr(matrix3, name, 5)
        else:
            delattr(matrix3, name)
    assert matrix3.n == 3
    assert matrix3.labels == ["x", "y", "z"]


def test_getters(matrix3):
    assert matrix3.n == 3
    assert type(matrix3.n) is int
    labels = matrix3.labels
    assert labels == ["x", "y", "z"]
    assert all(type(label) is str for label in labels)


def test_labels_is_a_fresh_list_each_call(matrix3):
    first = matrix3.labels
    second = matrix3.labels
    assert first is not second
    first.append("w")
    first[0] = "changed"
    assert matrix3.labels == ["x", "y", "z"]
    assert matrix3.n == 3


@pytest.mark.parametrize(
    "data, n",
    [
        pytest.param(b"", 0, id="empty"),
        pytest.param(fasta([("a", LONG)]), 1, id="one"),
        pytest.param(fasta([("x", LONG), ("y", LONG), ("z", POLY_C)]), 3, id="three"),
        pytest.param(fasta([(str(i), SHORT) for i in range(12)]), 12, id="twelve"),
    ],
)
def test_repr_and_str(data, n):
    dm = kavrine.mash_matrix(data)
    assert repr(dm) == f"DistanceMatrix(n={n})"
    assert str(dm) == f"DistanceMatrix(n={n})"


@pytest.mark.parametrize("method", ["to_numpy", "to_json"])
def test_methods_take_no_arguments(matrix3, method):
    with pytest.raises(TypeError):
        getattr(matrix3, method)(1)
    with pytest.raises(TypeError):
        getattr(matrix3, method)(x=1)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda r: DistanceMatrix.to_json(r), id="to_json"),
        pytest.param(lambda r: DistanceMatrix.to_numpy(r), id="to_numpy"),
        pytest.param(lambda r: DistanceMatrix.n.__get__(r), id="n"),
        pytest.param(lambda r: DistanceMatrix.labels.__get__(r), id="labels"),
        pytest.param(lambda r: DistanceMatrix.__repr__(r), id="repr"),
    ],
)
@pytest.mark.parametrize("receiver", [object(), 3, "text"], ids=["object", "int", "str"])
def test_foreign_receiver_is_refused(call, receiver):
    # The interpreter's descriptors check the receiver before the member runs, so the message is
    # the interpreter's; it names both classes.
    with pytest.raises(TypeError) as info:
        call(receiver)
    assert "DistanceMatrix" in str(info.value)
    assert type(receiver).__name__ in str(info.value)


# ---------------------------------------------------------------------------------------------
# to_json


def json_number(value):
    """The number layout, written from its rule, with Python's repr() digits as the reference."""
    if math.isnan(value) or math.isinf(value):
        return "null"
    if value == 0.0:
        return "-0.0" if math.copysign(1.0, value) < 0 else "0.0"
    sign, digit_tuple, exponent = decimal.Decimal(repr(value)).normalize().as_tuple()
    digits = "".join(map(str, digit_tuple))
    length = len(digits)
    e = length - 1 + exponent
    prefix = "-" if sign else ""
    if -5 <= e <= 15:
        if length - 1 <= e:
            return prefix + digits + "0" * (e - length + 1) + ".0"
        if e >= 0:
            return prefix + digits[: e + 1] + "." + digits[e + 1 :]
        return prefix + "0." + "0" * (-e - 1) + digits
    mantissa = digits[0] + ("." + digits[1:] if length > 1 else "")
    return prefix + mantissa + "e" + ("+" if e > 0 else "-") + str(abs(e))


@pytest.mark.parametrize(
    "value, text",
    [(0.0, "0.0"), (1.0, "1.0"), (0.25, "0.25"), (0.00001, "0.00001"), (0.000001, "1e-6"),
     (0.0000002, "2e-7"), (1e16, "1e+16"), (5e-324, "5e-324"), (-0.0, "-0.0"), (math.nan, "null"),
     (1e15, "1000000000000000.0"), (123456.789, "123456.789"), (1.5e17, "1.5e+17")],
)
def test_python_reference_layout_agrees_with_the_rule_examples(value, text):
    # The reference used below is itself checked against the rule's worked examples.
    assert json_number(value) == text


def json_string(label):
    escapes = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f",
               "\r": "\\r"}
    out = []
    for ch in label:
        if ch in escapes:
            out.append(escapes[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def expected_json(labels, upper):
    return (
        '{"labels":[' + ",".join(json_string(label) for label in labels) + '],"matrix":{"n":'
        + str(len(labels)) + ',"data":[' + ",".join(json_number(v) for v in upper) + "]}}"
    )


@pytest.mark.parametrize(
    "records, text",
    [
        pytest.param([], '{"labels":[],"matrix":{"n":0,"data":[]}}', id="empty"),
        pytest.param([("a", LONG)], '{"labels":["a"],"matrix":{"n":1,"data":[]}}', id="one"),
        pytest.param(
            [("a", LONG), ("b", POLY_C)],
            '{"labels":["a","b"],"matrix":{"n":2,"data":[1.0]}}',
            id="disjoint",
        ),
        pytest.param(
            [("x", LONG), ("y", LONG), ("z", POLY_C)],
            '{"labels":["x","y","z"],"matrix":{"n":3,"data":[0.0,1.0,1.0]}}',
            id="identical_and_disjoint",
        ),
        pytest.param(
            [("s", SHORT), ("s", SHORT), ("", POLY_A), ("t", "")],
            '{"labels":["s","s","","t"],"matrix":{"n":4,"data":[1.0,1.0,1.0,1.0,1.0,1.0]}}',
            id="short_duplicate_empty",
        ),
        pytest.param(
            [(b'q"x', LONG), (b"b\\", LONG), (b"c\x01", POLY_A), ("\u00e9", LONG)],
            '{"labels":["q\\"x","b\\\\","c\\u0001","\u00e9"],"matrix":{"n":4,'
            '"data":[0.0,1.0,0.0,1.0,0.0,1.0]}}',
            id="escaped_labels",
        ),
    ],
)
@pytest.mark.parametrize("function", [kavrine.jaccard_matrix, kavrine.mash_matrix])
def test_to_json_exact_texts(function, records, text):
    assert function(fasta(records)).to_json() == text


def test_to_json_escapes_every_control_byte_in_labels():
    # Every byte below 0x20 except the whitespace that ends an id, and the other specials.
    specials = [bytes([b]) for b in range(0x20) if b not in b"\t\n\x0c\r"] + [b'"', b"\\", b"/",
                                                                               b"\x7f"]
    records = [(b"L" + s + b"R", SHORT) for s in specials]
    dm = kavrine.jaccard_matrix(fasta(records))
    labels = [("L" + s.decode() + "R") for s in specials]
    assert dm.labels == labels
    assert dm.to_json() == expected_json(labels, [1.0] * (len(labels) * (len(labels) - 1) // 2))
    assert json.loads(dm.to_json())["labels"] == labels


@pytest.mark.parametrize("function", [kavrine.jaccard_matrix, kavrine.mash_matrix])
@pytest.mark.parametrize("k", [5, 12, 21])
def test_to_json_numbers_follow_the_layout_of_the_stored_values(function, k):
    # Related random sequences give many different distances; the text must list exactly the
    # stored values (read back through to_numpy) in the layout rule, in condensed order.
    rng = random.Random(k)
    base = random_dna(rng, 400)
    records = []
    for i in range(14):
        seq = list(base)
        for _ in range(rng.randrange(0, 60)):
            seq[rng.randrange(len(seq))] = rng.choice("ACGT")
        records.append((f"r{i}", "".join(seq)))
    dm = function(fasta(records), k=k, num_hashes=64)
    full = dm.to_numpy()
    n = dm.n
    upper = [float(full[i, j]) for i in range(n) for j in range(i + 1, n)]
    assert len(set(upper)) > 3  # the case exercises varied numbers
    assert dm.to_json() == expected_json(dm.labels, upper)
    parsed = json.loads(dm.to_json())
    assert parsed["matrix"]["data"] == upper  # exact round trip


def test_to_json_is_one_compact_str(matrix3):
    text = matrix3.to_json()
    assert type(text) is str
    assert not any(ch.isspace() for ch in text)
    assert matrix3.to_json() == text  # repeatable; the instance is unchanged


# ---------------------------------------------------------------------------------------------
# to_numpy


def check_array(array, n):
    assert type(array) is np.ndarray
    assert array.dtype == np.float64
    assert array.shape == (n, n)
    assert array.flags.c_contiguous
    assert array.flags.writeable
    assert array.flags.owndata
    assert array.base is None
    assert np.array_equal(array, array.T)
    assert np.all(np.diag(array) == 0.0)
    assert np.all((array >= 0.0) & (array <= 1.0))


@pytest.mark.parametrize(
    "records, expected",
    [
        pytest.param([], np.zeros((0, 0)), id="n0"),
        pytest.param([("a", LONG)], np.array([[0.0]]), id="n1"),
        pytest.param([("a", LONG), ("b", POLY_C)], np.array([[0.0, 1.0], [1.0, 0.0]]), id="n2"),
        pytest.param(
            [("x", LONG), ("y", LONG), ("z", SHORT)],
            np.array([[0.0, 0.0, 1.0], [0.0, 0.0, 1.0], [1.0, 1.0, 0.0]]),
            id="n3",
        ),
    ],
)
@pytest.mark.parametrize("function", [kavrine.jaccard_matrix, kavrine.mash_matrix])
def test_to_numpy_exact_small_cases(function, records, expected):
    array = function(fasta(records)).to_numpy()
    check_array(array, len(records))
    assert np.array_equal(array, expected)


@pytest.mark.parametrize("n", [2, 3, 17, 64])
@pytest.mark.parametrize("function", [kavrine.jaccard_matrix, kavrine.mash_matrix])
def test_to_numpy_structure_and_condensed_order(function, n):
    rng = random.Random(n)
    base = random_dna(rng, 300)
    records = [(f"s{i}", base[: rng.randrange(100, 300)] + random_dna(rng, 100)) for i in range(n)]
    dm = function(fasta(records), k=15, num_hashes=128)
    array = dm.to_numpy()
    check_array(array, n)
    data = json.loads(dm.to_json())["matrix"]["data"]
    assert data == [float(array[i, j]) for i in range(n) for j in range(i + 1, n)]


def test_to_numpy_returns_an_independent_array_each_call(matrix3):
    first = matrix3.to_numpy()
    expected = first.copy()
    first[:] = 7.0
    second = matrix3.to_numpy()
    assert second is not first
    assert np.array_equal(second, expected)


@pytest.mark.parametrize("n", [0, 1, 3, 40])
def test_to_numpy_equals_the_bytes_entry_point(n):
    rng = random.Random(100 + n)
    records = [(f"r{i}", random_dna(rng, rng.randrange(10, 200))) for i in range(n)]
    data = fasta(records)
    for k, num_hashes in [(21, 1024), (9, 32)]:
        array = kavrine.jaccard_matrix(data, k, num_hashes).to_numpy()
        raw = kavrine.jaccard_matrix_bytes(data, k=k, num_hashes=num_hashes)
        assert array.astype("<f8").tobytes() == raw
        assert np.array_equal(np.frombuffer(raw, "<f8").reshape(n, n), array)


NUMPY_BLOCKED = textwrap.dedent(
    """
    import sys

    class BlockNumpy:
        active = True

        def find_spec(self, name, path=None, target=None):
            if self.active and (name == "numpy" or name.startswith("numpy.")):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    blocker = BlockNumpy()
    sys.meta_path.insert(0, blocker)

    import kavrine

    dm = kavrine.jaccard_matrix(b">a\\nACGT\\n>b\\nACGT\\n")
    for attempt in range(2):
        try:
            dm.to_numpy()
        except Exception as exc:
            print("caught-by-except-Exception", type(exc).__name__)
        except BaseException as exc:
            print(type(exc).__name__, "|", exc.args[0])
        else:
            print("no failure")
    print(dm.to_json())
    blocker.active = False
    array = dm.to_numpy()
    print("after", array.shape, array.dtype, array.tolist())
    """
)


def test_to_numpy_without_numpy(internal_failure):
    proc = subprocess.run(
        [sys.executable, "-c", NUMPY_BLOCKED], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    name = internal_failure.__name__
    expected_failure = (
        f"{name} | Failed to access NumPy array API capsule: "
        "ModuleNotFoundError: No module named 'numpy'"
    )
    # Nothing is remembered after a failure: the second call fails the same way, and a call
    # once NumPy can be imported again succeeds.
    assert lines == [
        expected_failure,
        expected_failure,
        '{"labels":["a","b"],"matrix":{"n":2,"data":[1.0]}}',
        "after (2, 2) float64 [[0.0, 1.0], [1.0, 0.0]]",
    ]


def test_matrix_outlives_its_source_and_many_instances_are_freed():
    # Creation and destruction in a loop: each instance owns its data and releases it.
    data = fasta([("a", LONG), ("b", POLY_C), ("c", LONG)])
    arrays = []
    for _ in range(200):
        dm = kavrine.mash_matrix(data)
        arrays.append(dm.to_numpy())
        del dm
    for array in arrays:
        assert np.array_equal(array, arrays[0])
    assert np.array_equal(arrays[0], [[0.0, 1.0, 0.0], [1.0, 0.0, 1.0], [0.0, 1.0, 0.0]])


def test_instances_release_their_type_and_results_share_nothing():
    # Each instance holds a reference to its heap type and gives it back when destroyed; the
    # exports hold no reference to the instance.
    data = fasta([("a", LONG), ("b", POLY_C)])
    before_type = sys.getrefcount(DistanceMatrix)
    before_data = sys.getrefcount(data)
    for _ in range(100):
        dm = kavrine.jaccard_matrix(data)
        before_dm = sys.getrefcount(dm)
        exports = (dm.labels, dm.n, dm.to_json(), dm.to_numpy(), repr(dm))
        assert sys.getrefcount(dm) == before_dm
        del dm, exports
    assert sys.getrefcount(DistanceMatrix) == before_type
    assert sys.getrefcount(data) == before_data


NUMPY_CAPSULE = textwrap.dedent(
    """
    import sys
    import warnings
    warnings.simplefilter("ignore")
    import numpy
    import kavrine

    dm = kavrine.jaccard_matrix(b">a\\nACGT\\n>b\\nACGT\\n")
    multiarray = sys.modules["numpy._core.multiarray"]
    capsule = multiarray._ARRAY_API

    def attempt(label):
        try:
            array = dm.to_numpy()
        except BaseException as exc:
            print(label, type(exc).__name__, "|", exc.args[0])
        else:
            print(label, "ok", array.tolist(), "numpy.core.multiarray" in sys.modules)

    multiarray._ARRAY_API = "not a capsule"
    attempt("wrong_object")
    del multiarray._ARRAY_API
    attempt("missing")
    multiarray._ARRAY_API = capsule
    numpy.__version__ = "unknown"
    attempt("bad_version")
    numpy.__version__ = sys.argv[1]
    attempt("version")
    numpy.__version__ = "unknown"
    multiarray._ARRAY_API = "not a capsule"
    attempt("remembered")
    """
)


@pytest.mark.parametrize(
    "version, module_1x_imported",
    [("1.26.4", True), (np.__version__, False)],
    ids=["numpy1_name", "numpy2_name"],
)
def test_to_numpy_capsule_lookup(internal_failure, version, module_1x_imported):
    # NumPy 2 keeps numpy.core as an alias of numpy._core, so a 1.x version string can be faked:
    # the capsule must then be looked up under numpy.core.multiarray. A capsule that cannot be
    # used is an internal failure with the Python error rendered; nothing is remembered until a
    # lookup succeeds, and afterwards the table is reused as it is.
    assert int(np.__version__.split(".")[0]) >= 2
    proc = subprocess.run(
        [sys.executable, "-c", NUMPY_CAPSULE, version], capture_output=True, text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    prefix = f"{internal_failure.__name__} | Failed to access NumPy array API capsule: "
    assert proc.stdout.splitlines() == [
        "wrong_object " + prefix
        + "ValueError: PyCapsule_GetName called with invalid PyCapsule object",
        "missing " + prefix
        + "AttributeError: module 'numpy._core.multiarray' has no attribute '_ARRAY_API'",
        "bad_version " + prefix + "ValueError: unrecognised numpy.__version__",
        f"version ok [[0.0, 1.0], [1.0, 0.0]] {module_1x_imported}",
        f"remembered ok [[0.0, 1.0], [1.0, 0.0]] {module_1x_imported}",
    ]
    # Each failure is reported on standard error by the one writer of the core and the binding,
    # in the core's form, the source file named relative to the project root.
    reports = [line for line in proc.stderr.splitlines() if line.startswith("kavrine: ")]
    assert len(reports) == 3
    for report, rendered in zip(reports, ["PyCapsule_GetName", "'_ARRAY_API'", "unrecognised"]):
        assert re.fullmatch(r"kavrine: internal failure at py_bindings/src/[a-z_]+\.cpp:\d+:\d+: "
                            r"Failed to access NumPy array API capsule: \w+Error: .*", report), report
        assert rendered in report
