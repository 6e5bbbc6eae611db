"""kavrine_sketch's one parameter object, its one error family, its warnings, the enums the
extension shares with the package, the per-call thread cap and the version."""
import errno
import os
import pickle
import types

import numpy as np
import pytest

import kavrine
import kavrine_sketch as ks
from kavrine_sketch import _native

DNA = b">a\nACGTTGCAACGGATCGATTTACGACGATCAGCATCAGCGACTAGCGATCGACTAGC\n"


@pytest.fixture(scope="module")
def col():
    return ks.sketch([DNA, DNA.replace(b"ACGT", b"ACGA")], k=11, num_hashes=50)


# Every failure the package reports on purpose: its class, the built-in class that code written
# before the family catches, and a piece of the message.
FAILURES = {
    "k-range": (lambda c, t: ks.sketch(DNA, k=0), ks.ParameterError, ValueError, "k must be in [1, 32], got 0"),
    "k-type": (lambda c, t: ks.sketch(DNA, k=2.5), ks.ParameterTypeError, TypeError, "k must be an int, not float"),
    "threads-range": (lambda c, t: ks.sketch(DNA, threads=4097), ks.ParameterError, ValueError,
                      "threads must be in [1, 4096], got 4097"),
    "pairs-threads-type": (lambda c, t: ks.pairs(c, threads=True), ks.ParameterTypeError, TypeError,
                           "threads must be an int, not bool"),
    "screen-threads": (lambda c, t: ks.screen(c, DNA, threads=0), ks.ParameterError, ValueError,
                       "threads must be in [1, 4096], got 0"),
    "estimator": (lambda c, t: ks.distances(c, estimator="cosine"), ks.ParameterError, ValueError,
                  "estimator must be one of"),
    "params-and-keywords": (lambda c, t: ks.sketch(DNA, k=5, params=ks.SketchParams()), ks.ParameterError,
                            ValueError, "either as params= or as k="),
    "params-type": (lambda c, t: ks.sketch(DNA, params={"k": 5}), ks.ParameterTypeError, TypeError,
                    "params must be a SketchParams or None, not dict"),
    "incompatible": (lambda c, t: ks.pairs(c, ks.sketch(DNA, k=12, num_hashes=50)), ks.ParameterError,
                     ValueError, "collections made with different parameters"),
    "not-fasta": (lambda c, t: ks.sketch(b'{"json": 1}'), ks.InputError, ValueError,
                  "input 0 (bytes): not FASTA or FASTQ"),
    "not-a-collection": (lambda c, t: ks.from_bytes(b"not a collection"), ks.InputError, ValueError,
                         "not a kavrine sketch collection"),
    "read-fasta-limit": (lambda c, t: ks.read_fasta(DNA, limit=-1), ks.ParameterError, ValueError,
                         "limit must be an int >= 0"),
    "missing-input": (lambda c, t: ks.sketch(t / "none.fa"), ks.FileError, FileNotFoundError, "none.fa"),
    "missing-collection": (lambda c, t: ks.load(t / "none.ksk"), ks.FileError, FileNotFoundError, "none.ksk"),
    "directory": (lambda c, t: ks.load(t), ks.FileError, IsADirectoryError, "Is a directory"),
    "save-nowhere": (lambda c, t: c.save(t / "no" / "such" / "c.ksk"), ks.FileError, FileNotFoundError,
                     "No such file or directory"),
    "native-missing-file": (lambda c, t: _native.read_fasta(str(t / "none.fa"), 0), ks.FileError,
                            FileNotFoundError, "none.fa"),
    "native-write-nowhere": (lambda c, t: _native.write_collection_file(str(t / "no" / "c.ksk"), *c._file_args()),
                             ks.FileError, FileNotFoundError, "c.ksk"),
    "native-directory": (lambda c, t: _native.plan_parts(str(t), 21, False, 1 << 20), ks.FileError,
                         IsADirectoryError, "Is a directory"),
    "missing-sourmash": (lambda c, t: ks.load_sourmash(t / "none.sig"), ks.FileError, FileNotFoundError,
                         "none.sig"),
}


@pytest.mark.parametrize("call, cls, builtin, message", FAILURES.values(), ids=FAILURES.keys())
def test_every_failure_is_an_error_and_the_builtin_it_replaces(col, tmp_path, call, cls, builtin, message):
    with pytest.raises(cls) as info:
        call(col, tmp_path)
    assert isinstance(info.value, ks.Error) and isinstance(info.value, builtin)
    assert message in str(info.value)


@pytest.mark.parametrize("code, builtin", [(errno.ENOENT, FileNotFoundError), (errno.EISDIR, IsADirectoryError),
                                            (errno.EACCES, PermissionError), (errno.EIO, OSError)],
                         ids=["ENOENT", "EISDIR", "EACCES", "EIO"])
def test_a_file_error_keeps_errno_and_file_name_and_is_the_builtin_of_its_errno(tmp_path, code, builtin):
    error = ks.FileError(code, os.strerror(code), str(tmp_path))
    assert isinstance(error, ks.FileError) and isinstance(error, builtin)
    assert (error.errno, error.strerror, error.filename) == (code, os.strerror(code), str(tmp_path))
    assert type(ks.FileError(code, "again")) is type(error)  # one class per errno
    with pytest.raises(ks.FileError) as info:
        ks.load(tmp_path / "none.ksk")
    assert (info.value.errno, info.value.filename) == (errno.ENOENT, str(tmp_path / "none.ksk"))


@pytest.mark.parametrize("text, warning, fragment", [
    (b">p\nMEEPQSDPSVEPPLSQETFSDLWKLLPENNVLSPLPSQAMDDLMLSPDDIEQWF\n", ks.ProteinWarning, "looks like protein"),
    (b">s\nACG\n", ks.SketchWarning, "no k-mer of length 5"),
], ids=["protein", "short"])
def test_warnings_have_their_own_classes(text, warning, fragment):
    with pytest.warns(warning) as record:
        ks.sketch(text, k=5)
    assert [type(w.message) for w in record] == [warning]
    assert fragment in str(record[0].message)
    assert issubclass(ks.ProteinWarning, ks.SketchWarning) and issubclass(ks.SketchWarning, UserWarning)


def test_sketch_params_is_the_one_parameter_object(col):
    params = col.params()
    assert isinstance(params, ks.SketchParams)
    assert params == ks.SketchParams(k=11, num_hashes=50)
    assert dict(params) == {"k": 11, "num_hashes": 50, "seed": 42, "hash": "kavrine", "min_count": 1}
    assert ks.SketchParams(**dict(params)) == params and params["k"] == col.k
    with pytest.raises(KeyError):
        params["threads"]
    with pytest.raises(AttributeError):
        params.k = 12  # type: ignore[misc]
    given = ks.SketchParams(k=13, num_hashes=40, seed=7, hash="murmur3")
    by_object = ks.sketch([DNA], params=given)
    assert by_object.params() == given
    assert by_object == ks.sketch([DNA], k=13, num_hashes=40, seed=7, hash="murmur3")


def test_the_extension_exports_its_enums_by_name():
    assert _native.HASH_KINDS == {"kavrine": 0, "murmur3": 1}
    assert list(_native.ESTIMATORS) == list(ks.ESTIMATORS)
    assert sorted(_native.ESTIMATORS.values()) == list(range(len(ks.ESTIMATORS)))
    assert [ks.SketchParams(hash=h).hash_kind for h in ("kavrine", "murmur3")] == [0, 1]


def fields(**changes):
    """Sketch parameters given field by field (not a SketchParams, which would refuse them)."""
    values = dict(k=11, num_hashes=50, seed=42, hash="kavrine", min_count=1)
    values.update(changes)
    return types.SimpleNamespace(**values)


@pytest.mark.parametrize("call, message", [
    (lambda c, out: _native.distances(c, None, len(ks.ESTIMATORS), c.params(), 1, out), "unknown estimator 5"),
    (lambda c, out: _native.distances(c, None, -1, c.params(), 1, out), "can't convert negative int"),
    (lambda c, out: _native.StreamSketcher(fields(hash="Murmur3"), False), "unknown hash kind"),
    (lambda c, out: _native.StreamSketcher(fields(hash=1), False), "unknown hash kind"),
    (lambda c, out: _native.StreamSketcher(fields(hash="murmur3", seed=1 << 32), False),
     "seed must be in [0, 4294967295], got 4294967296"),
    (lambda c, out: _native.StreamSketcher(fields(hash="murmur3", seed=None), False), "applies to hash='kavrine' only"),
    (lambda c, out: _native.StreamSketcher(fields(k=33), False), "k must be in [1, 32], got 33"),
], ids=["estimator-past-the-end", "estimator-negative", "hash-case", "hash-number", "murmur3-seed-2^32",
        "murmur3-seed-none", "k"])
def test_the_extension_checks_what_crosses_exactly(col, call, message):
    out = np.empty((len(col), len(col)), dtype="<f8")
    with pytest.raises((ks.ParameterError, OverflowError)) as info:
        call(col, out)
    assert message in str(info.value)


def test_a_misused_sketcher_is_an_internal_error():
    sketcher = _native.StreamSketcher.__new__(_native.StreamSketcher)  # never initialised
    with pytest.raises(ks.InternalError, match="the sketcher is not initialised"):
        sketcher.take()
    assert issubclass(ks.InternalError, ks.Error) and issubclass(ks.InternalError, Exception)


def test_every_computing_function_takes_a_thread_cap_and_writes_no_environment(col):
    before = dict(os.environ)
    for threads in (1, 2):
        assert ks.sketch([DNA], k=11, num_hashes=50, threads=threads) == col[:1]
        assert ks.distances(col, threads=threads).tolist() == ks.distances(col).tolist()
        assert len(ks.pairs(col, threads=threads)) == len(ks.pairs(col))
        assert ks.screen(col, DNA, threads=threads).identity.tolist() == ks.screen(col, DNA).identity.tolist()
    assert dict(os.environ) == before


def test_the_version_has_one_source():
    assert ks.__version__ == kavrine.__version__ == _native.__version__


@pytest.mark.parametrize("make", [
    lambda: np.array([0, 2], dtype="<i8"), lambda: np.array([0, 2], dtype=">u8"),
    lambda: np.arange(8, dtype="<u8")[::4], lambda: np.zeros((1, 2), dtype="<u8"), lambda: [0, 2],
], ids=["signed", "big-endian", "strided", "two-dimensional", "list"])
def test_the_numpy_bridge_views_contiguous_native_uint64_only(make):
    hashes = np.array([1, 5], dtype="<u8")
    _native.check_collection_arrays(ks.SketchParams(), np.array([0, 2], dtype="<u8"), hashes)
    with pytest.raises(TypeError, match="argument 'hash_offsets': expected a contiguous one-dimensional uint64 array"):
        _native.check_collection_arrays(ks.SketchParams(), make(), hashes)


@pytest.mark.parametrize("make", [
    lambda: np.empty((2, 2), dtype="<f4"), lambda: np.empty((2, 3)), lambda: np.empty((4, 4))[::2, ::2],
    lambda: np.asfortranarray(np.empty((2, 3)))[:, :2], lambda: np.empty((2, 2))[::-1],
], ids=["float32", "wrong-size", "strided", "fortran-slice", "reversed"])
def test_the_numpy_bridge_writes_into_contiguous_float64_only(make):
    c = ks.sketch([b">a\nACGTACGTTT\n", b">b\nACGTACGTTA\n"], k=5)
    out = np.full((2, 2), 9.0)
    _native.distances(c, None, _native.ESTIMATORS["mash"], c.params(), 1, out)
    assert out.tolist() == ks.distances(c).tolist()
    with pytest.raises(TypeError, match="argument 'out': expected a writeable contiguous float64 array of 4"):
        _native.distances(c, None, _native.ESTIMATORS["mash"], c.params(), 1, make())
    frozen = np.empty((2, 2))
    frozen.flags.writeable = False
    with pytest.raises(TypeError, match="argument 'out'"):
        _native.distances(c, None, _native.ESTIMATORS["mash"], c.params(), 1, frozen)


def test_protein_warning_names_its_input_and_survives_pickling(tmp_path):
    path = tmp_path / "p53.fa"
    path.write_bytes(b">p\nMEEPQSDPSVEPPLSQETFSDLWKLLPENNVLSPLPSQAMDDLMLSPDDIEQWF\n")
    with pytest.warns(ks.ProteinWarning) as caught:
        ks.sketch([str(path)], k=5)
    (w,) = [c.message for c in caught if isinstance(c.message, ks.ProteinWarning)]
    assert w.input == str(path) and str(w).startswith(f"{path}: looks like protein")
    copy = pickle.loads(pickle.dumps(w))
    assert (type(copy), str(copy), copy.input) == (ks.ProteinWarning, str(w), w.input)
