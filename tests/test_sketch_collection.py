"""kavrine_sketch.Collection: access, slicing, merging, saving, loading, pickling, and refusing
files that are not what they claim."""
import gzip
import io
import os
import pickle
import random
import stat
import struct
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import kavrine_sketch as ks

from helpers import random_dna_bytes


@pytest.fixture(scope="module")
def col():
    rng = random.Random(4)
    text = b"".join(b">s%d\n" % i + random_dna_bytes(rng, 300 + 100 * i) + b"\n" for i in range(6))
    text += ">β-name\n".encode() + b"ACG\n"  # a non-ASCII name and an empty sketch
    with pytest.warns(UserWarning):
        return ks.sketch(text, k=9, num_hashes=200, per_record=True)


def test_access(col):
    assert len(col) == 7
    assert col.names == ["s0", "s1", "s2", "s3", "s4", "s5", "β-name"]
    assert (col.k, col.num_hashes, col.seed, col.hash, col.min_count) == (9, 200, 42, "kavrine", 1)
    h = col.hashes(2)
    assert h.dtype == np.dtype("<u8") and len(h) == 200
    assert (np.diff(h.astype(np.float64)) > 0).all() and (np.diff(h) != 0).all()
    assert not h.flags.writeable
    assert col.hashes(-1).size == 0
    one = col[3]
    assert (one.name, one.length) == ("s3", 600)
    assert one.hashes.tolist() == col.hashes(3).tolist()
    assert [s.name for s in col] == col.names
    with pytest.raises(IndexError):
        col.hashes(7)


@pytest.mark.parametrize("key", [slice(1, 4), slice(None, None, 2), slice(5, 2), slice(-3, None)],
                         ids=["range", "step", "empty", "tail"])
def test_slices_keep_every_sketch_as_it_was(col, key):
    part = col[key]
    picks = list(range(len(col)))[key]
    assert part.names == [col.names[i] for i in picks]
    assert [part.hashes(j).tolist() for j in range(len(part))] == [col.hashes(i).tolist() for i in picks]
    assert part.params() == col.params()


def test_with_names_is_a_renamed_copy(col, tmp_path):
    names = [f"renamed-{i}" for i in range(len(col))]
    renamed = col.with_names(names)
    assert renamed.names == names and col.names[0] == "s0"
    assert renamed.params() == col.params()
    assert renamed.all_hashes.tolist() == col.all_hashes.tolist()
    assert renamed.offsets.tolist() == col.offsets.tolist() and renamed.lengths.tolist() == col.lengths.tolist()
    assert renamed != col and renamed.fingerprint() != col.fingerprint()
    renamed.save(tmp_path / "renamed.ksk")
    assert ks.load(tmp_path / "renamed.ksk") == renamed
    assert col.with_names(tuple(col.names)) == col
    with pytest.raises(ks.ParameterError, match="6 names for a collection of 7"):
        col.with_names(names[:-1])
    with pytest.raises(ks.ParameterTypeError, match="names\\[2\\] must be str, not int"):
        col.with_names(names[:2] + [3] + names[3:])


def test_adding_collections(col):
    merged = col[:2] + col[2:]
    assert merged == col
    other = ks.sketch(b">x\nACGTACGTACGT\n", k=10, num_hashes=200)
    with pytest.raises(ValueError) as info:
        col + other
    assert "k=9, num_hashes=200" in str(info.value) and "k=10, num_hashes=200" in str(info.value)
    assert col.__add__(5) is NotImplemented


def test_save_load_and_pickle_give_identical_collections(tmp_path, col):
    path = tmp_path / "c.ksk"
    col.save(path)
    loaded = ks.load(path)
    assert loaded == col
    assert path.read_bytes() == col.to_bytes()
    assert pickle.loads(pickle.dumps(col)) == col
    assert ks.from_bytes(col.to_bytes()) == col
    assert not loaded.hashes(0).flags.writeable
    # No temporary file is left behind, and a second save replaces the first atomically.
    col[:3].save(path)
    assert ks.load(path) == col[:3]
    assert os.listdir(tmp_path) == ["c.ksk"]
    # Another process reads the same values.
    script = f"import kavrine_sketch as ks; c = ks.load({str(path)!r}); print(c.hashes(1).tolist())"
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == str(col.hashes(1).tolist())


def test_collections_under_process_keys_are_not_saved(tmp_path):
    mine = ks.sketch(b">a\nACGTACGTTT\n", k=5, seed=None)
    assert mine.seed is None
    with pytest.raises(ValueError, match="seed=None"):
        mine.save(tmp_path / "x.ksk")
    with pytest.raises(ValueError, match="seed=None"):
        pickle.dumps(mine)
    assert not os.listdir(tmp_path)


def damaged(data, at, value, fmt):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, value)
    return bytes(data)


@pytest.mark.parametrize("name, transform, message", [
    ("truncated", lambda d: d[:-9], "truncated"),
    ("header-only", lambda d: d[:96], "truncated"),
    ("flipped-hash", lambda d: d[:-40] + bytes([d[-40] ^ 1]) + d[-39:], "corrupt: the checksum does not match"),
    ("flipped-header", lambda d: damaged(d, 16, 10, "<I"), "corrupt: the header checksum does not match"),
    ("newer", lambda d: damaged(d, 8, 9, "<I"), "written by a newer kavrine (format version 9"),
    ("foreign", lambda d: b"\x89PNG\r\n\x1a\n" + d[8:], "not a kavrine sketch collection"),
    ("empty", lambda d: b"", "not a kavrine sketch collection"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_damaged_files_raise_value_error_naming_the_file(tmp_path, col, name, transform, message):
    path = tmp_path / f"{name}.ksk"
    path.write_bytes(transform(col.to_bytes()))
    with pytest.raises(ValueError) as info:
        ks.load(path)
    assert str(info.value).startswith(f"{path}: ")
    assert message in str(info.value)
    with pytest.raises(ValueError):
        ks.from_bytes(transform(col.to_bytes()))


def test_loading_a_missing_file_or_a_directory_is_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        ks.load(tmp_path / "none.ksk")
    with pytest.raises(IsADirectoryError):
        ks.load(tmp_path)


def random_collection(seed, n, size, length):
    """`n` sketches of `size` random ascending hashes each, and their hashes one after another."""
    rng = np.random.default_rng(seed)
    hashes = np.sort(rng.integers(0, 2**63, size=(n, size), dtype=np.uint64), axis=1).ravel()
    offsets = np.arange(0, n * size + 1, size, dtype=np.uint64)
    col = ks.Collection([f"g{i}" for i in range(n)], np.full(n, length, dtype=np.uint64), offsets,
                        hashes, k=21, num_hashes=size, seed=42, hash="kavrine")
    return col, hashes


def test_a_large_collection_loads_in_another_process(tmp_path):
    n, size = 20000, 256
    big, hashes = random_collection(0, n, size, 5_000_000)
    big.save(tmp_path / "big.ksk")
    script = textwrap.dedent(f"""
        import resource, time, kavrine_sketch as ks
        t = time.perf_counter()
        c = ks.load({str(tmp_path / 'big.ksk')!r})
        print(len(c), c.names[-1], int(c.hashes({n - 1})[-1]), time.perf_counter() - t)
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    count, last_name, last_hash, _seconds = out.stdout.split()
    assert (int(count), last_name, int(last_hash)) == (n, f"g{n - 1}", int(hashes[-1]))


def _arrays(col):
    return dict(names=col.names, lengths=np.array(col.lengths), offsets=np.array(col.offsets),
                hashes=np.array(col.all_hashes))


def _params(col, **changes):
    params = dict(k=col.k, num_hashes=col.num_hashes, seed=col.seed, hash=col.hash,
                  min_count=col.min_count)
    params.update(changes)
    return params


def _swap_first_two_hashes(h):
    h = h.copy()
    h[[0, 1]] = h[[1, 0]]
    return h


@pytest.mark.parametrize("change, error, message", [
    (dict(offsets=lambda o: np.array([0, 1 << 40] + o[2:].tolist(), dtype="<u8")), ValueError,
     "sketch offsets give sketch 0 1099511627776 hashes"),
    (dict(offsets=lambda o: np.array([0, 5, 3] + o[3:].tolist(), dtype="<u8")), ValueError,
     "sketch offsets out of order at sketch 1"),
    (dict(offsets=lambda o: o + 1), ValueError, "sketch offsets do not start at 0"),
    (dict(hashes=lambda h: np.append(h, h[-1])), ValueError,
     "sketch offsets end at 1200, not at the 1201 hashes held"),
    (dict(offsets=lambda o: o[:-1]), ValueError, "7 names need 8 offsets, got 7"),
    (dict(lengths=lambda lengths: lengths[:-1]), ValueError, "7 names but 6 lengths"),
    (dict(hashes=_swap_first_two_hashes), ValueError,
     "the hashes of sketch 0 are not strictly ascending"),
    (dict(hashes=lambda h: h.reshape(-1, 2)), ValueError, "hashes must be one-dimensional"),
    (dict(hashes=lambda h: -h.astype(np.int64)), ValueError, "hashes: not an array of unsigned"),
    (dict(names=lambda n: n[:-1] + [7]), TypeError, "names[6] must be str, not int"),
    (dict(names=lambda n: n[:-1] + ["\ud800"]), ValueError, "names[6] cannot be written as UTF-8"),
    (dict(names=lambda n: "abcdefg"), TypeError, "names must be a sequence of str"),
    (dict(params=dict(num_hashes=100)), ValueError, "beyond the sketch size 100"),
    (dict(params=dict(num_hashes=0)), ValueError, "num_hashes must be in [1, 4294967296], got 0"),
    (dict(params=dict(k=33)), ValueError, "k must be in [1, 32], got 33"),
    (dict(params=dict(k=2.0)), TypeError, "k must be an int, not float"),
    (dict(params=dict(hash="murmur3", seed=1 << 32)), ValueError, "seed must be in [0, 4294967295]"),
    (dict(params=dict(seed=-1)), ValueError, "seed must be in [0, 18446744073709551615], got -1"),
    (dict(params=dict(hash="md5")), ValueError, "hash must be 'kavrine' or 'murmur3'"),
    (dict(params=dict(min_count=0)), ValueError, "min_count must be in [1, "),
], ids=["offset-far-beyond", "offsets-decrease", "offsets-not-from-0", "hashes-beyond-offsets",
        "too-few-offsets", "too-few-lengths", "unsorted", "two-dimensional", "negative",
        "name-not-str", "name-not-utf8", "one-string", "sketch-beyond-size", "size-0", "k-33",
        "k-float", "murmur3-seed-2^32", "seed-negative", "unknown-hash", "min-count-0"])
def test_the_constructor_refuses_what_no_comparison_could_use(col, change, error, message):
    arrays = _arrays(col)
    for name, transform in change.items():
        if name != "params":
            arrays[name] = transform(arrays[name])
    with pytest.raises(error) as info:
        ks.Collection(**arrays, **_params(col, **change.get("params", {})))
    assert message in str(info.value)


def test_the_constructor_keeps_its_own_copy(col):
    arrays = _arrays(col)
    made = ks.Collection(**arrays, **_params(col))
    assert made == col
    # Changing the caller's arrays afterwards changes nothing the comparisons read.
    arrays["offsets"][1] = 1 << 40
    arrays["hashes"][:] = 0
    assert made == col
    assert ks.distances(made).tolist() == ks.distances(col).tolist()


def test_bytes_are_copied_when_read(col):
    data = bytearray(col.to_bytes())
    made = ks.from_bytes(data)
    data[-200:] = bytes(200)
    assert made == col
    assert ks.from_bytes(memoryview(col.to_bytes())) == col


@pytest.mark.parametrize("access", [
    lambda c: c[1.5], lambda c: c["1"], lambda c: c.hashes(2.9), lambda c: c.hashes("0"),
    lambda c: c[np.float64(1.0)],
], ids=["float-index", "str-index", "float-hashes", "str-hashes", "numpy-float"])
def test_indices_must_be_integers(col, access):
    with pytest.raises(TypeError):
        access(col)


def test_numpy_integers_index_as_ints(col):
    assert col[np.int64(2)].name == col[2].name
    assert col.hashes(np.uint8(3)).tolist() == col.hashes(3).tolist()


def test_a_murmur3_file_whose_seed_is_not_32_bits_is_refused(tmp_path, col):
    from kavrine_sketch import _native
    names = [n.encode() for n in col.names]
    name_offsets = np.cumsum([0] + [len(n) for n in names]).astype("<u8")
    # A SketchParams refuses this seed, so the file is written from parameters given field by
    # field: the encoder records the seed whole, and loading must refuse it.
    params = types.SimpleNamespace(k=col.k, num_hashes=col.num_hashes, seed=1 << 32,
                                   hash="murmur3", min_count=1)
    data = _native.encode_collection(params, np.array(col.lengths), np.array(col.offsets),
                                     np.array(col.all_hashes), name_offsets, b"".join(names))
    (tmp_path / "seed.ksk").write_bytes(data)
    with pytest.raises(ValueError, match="corrupt: murmur3 seed 4294967296 is not below 2\\^32"):
        ks.load(tmp_path / "seed.ksk")


@pytest.mark.parametrize("change", ["truncate", "empty", "same-size-rewrite", "replace"])
def test_a_loaded_collection_is_fixed_at_load_time(tmp_path, change):
    n, size = 2000, 64
    original, hashes = random_collection(5, n, size, 10_000)
    path = tmp_path / "c.ksk"
    original.save(path)
    loaded = ks.load(path)
    before = ks.pairs(loaded[-500:], max_distance=0.999)
    data = path.read_bytes()
    if change == "truncate":
        with open(path, "r+b") as f:
            f.truncate(len(data) // 3)
    elif change == "empty":
        path.write_bytes(b"")
    elif change == "same-size-rewrite":
        with open(path, "r+b") as f:  # in place: the same inode, every hash changed
            f.seek(len(data) // 2)
            f.write(bytes(len(data) // 4))
    else:
        ks.Collection(["x"], np.zeros(1, "<u8"), np.array([0, 1], "<u8"), np.array([7], "<u8"),
                      k=21, num_hashes=size, seed=42, hash="kavrine").save(path)
    # Every value is what was loaded, and comparing still works: no signal, no change.
    assert loaded == original
    assert loaded.hashes(n - 1).tolist() == hashes[-size:].tolist()
    assert np.array_equal(loaded.all_hashes, hashes)
    after = ks.pairs(loaded[-500:], max_distance=0.999)
    assert after.reference.tolist() == before.reference.tolist()
    assert ks.distances(loaded[-500:]).tolist() == ks.distances(original[-500:]).tolist()


def test_loading_reads_the_file_once_into_memory_of_its_size(tmp_path):
    n, size = 20000, 512
    random_collection(6, n, size, 5_000_000)[0].save(tmp_path / "big.ksk")
    file_size = os.path.getsize(tmp_path / "big.ksk")
    script = textwrap.dedent(f"""
        import kavrine_sketch as ks
        def kb(field):  # of this process image (ru_maxrss would include the parent's before exec)
            return int(open("/proc/self/status").read().split(field + ":")[1].split()[0])
        base = kb("VmRSS")
        c = ks.load({str(tmp_path / 'big.ksk')!r})
        print(len(c), (kb("VmHWM") - base) * 1024)
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    count, grown = map(int, out.stdout.split())
    assert count == n
    # The file's bytes, the names as str objects and little else.
    assert grown < file_size * 1.15 + (20 << 20), (grown, file_size)


@pytest.mark.parametrize("top_k", [len, lambda c: 2**64, lambda c: 2**64 + 1, lambda c: 2**200],
                         ids=["n", "2^64", "2^64+1", "2^200"])
def test_a_top_k_beyond_every_candidate_keeps_every_candidate(col, top_k):
    every = ks.pairs(col[:6], top_k=len(col))
    got = ks.pairs(col[:6], top_k=top_k(col))
    assert len(got) == 30
    assert (got.query.tolist(), got.reference.tolist()) == (every.query.tolist(), every.reference.tolist())


@pytest.mark.parametrize("call, message", [
    (lambda c: ks.pairs(c, threads=2**64), "threads must be in \\[1, 4096\\], got 18446744073709551616"),
    (lambda c: ks.distances(c, threads=2**64 + 2), "threads must be in \\[1, 4096\\], got 18446744073709551618"),
    (lambda c: ks.screen(c[0:0], b">r\nACGTACGTACGT\n"), "references is an empty collection"),
], ids=["pairs-threads", "distances-threads", "screen-nothing"])
def test_arguments_no_call_can_use_are_value_errors(col, call, message):
    with pytest.raises(ValueError, match=message):
        call(col)


# ---------------------------------------------------------------------------------------------
# What an input is, from its first bytes


def _zip_of(name, data):
    import zipfile
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr(name, data)
    return buffer.getvalue()


SIGNATURE = b'[{"signatures": [{"ksize": 21, "mins": [1, 2]}]}]'
KINDS = [
    ("collection", lambda c: c.to_bytes(), "COLLECTION"),
    ("json", lambda c: SIGNATURE, "SOURMASH"),
    ("json-after-bom-and-blanks", lambda c: b"\xef\xbb\xbf \n\t" + SIGNATURE, "SOURMASH"),
    ("json-object", lambda c: b'{"signatures": []}', "SOURMASH"),
    ("sig-gz", lambda c: gzip.compress(SIGNATURE), "SOURMASH"),
    ("zip", lambda c: _zip_of("a.sig", SIGNATURE), "SOURMASH"),
    ("fasta", lambda c: b">a\nACGT\n", "SEQUENCES"),
    ("fastq", lambda c: b"@r\nACGT\n+\nIIII\n", "SEQUENCES"),
    ("fasta-gz", lambda c: gzip.compress(b">a\nACGT\n"), "SEQUENCES"),
    ("gzip-damaged-head", lambda c: b"\x1f\x8b\x08\x00" + b"\xff" * 40, "SEQUENCES"),
    ("empty", lambda c: b"", "SEQUENCES"),
]


@pytest.mark.parametrize("make, kind", [k[1:] for k in KINDS], ids=[k[0] for k in KINDS])
def test_the_kind_of_an_input_is_told_by_its_first_bytes(col, make, kind):
    data = make(col)
    assert ks.input_kind(data[:ks.SNIFF_BYTES]) is ks.InputKind[kind]


def test_the_compiled_writer_starts_every_file_with_the_collection_magic(tmp_path, col):
    col.save(tmp_path / "c.ksk")
    assert (tmp_path / "c.ksk").read_bytes()[:8] == col.to_bytes()[:8] == ks.COLLECTION_MAGIC


# ---------------------------------------------------------------------------------------------
# Files that appear complete or not at all, with the mode open() would give


@pytest.fixture
def umask():
    """Sets the process's umask for one test; the previous one comes back afterwards."""
    previous = os.umask(0o022)
    yield os.umask
    os.umask(previous)


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002, 0o277], ids=oct)
def test_a_new_file_gets_0666_less_the_umask(tmp_path, umask, col, mask):
    umask(mask)
    col.save(tmp_path / "c.ksk")  # through the one writer
    with ks.write_atomically(tmp_path / "t.txt") as tmp:
        with open(tmp, "w") as f:
            f.write("text")
    for name in ("c.ksk", "t.txt"):
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == 0o666 & ~mask
    assert sorted(os.listdir(tmp_path)) == ["c.ksk", "t.txt"]
    assert ks.load(tmp_path / "c.ksk") == col


def test_a_replaced_file_keeps_its_mode(tmp_path, umask, col):
    umask(0o022)
    path = tmp_path / "c.ksk"
    path.write_bytes(b"old")
    path.chmod(0o640)
    col.save(path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert ks.load(path) == col


@pytest.mark.parametrize("failure", [OSError(28, "No space left on device"), KeyboardInterrupt()],
                         ids=["disk-full", "interrupt"])
def test_a_failed_write_leaves_the_file_as_it_was_and_nothing_else(tmp_path, failure):
    path = tmp_path / "out.txt"
    path.write_bytes(b"previous")
    with pytest.raises(type(failure)):
        with ks.write_atomically(path) as tmp:
            with open(tmp, "wb") as f:
                f.write(b"half of it")
            raise failure
    assert path.read_bytes() == b"previous"
    assert os.listdir(tmp_path) == ["out.txt"]


# ---------------------------------------------------------------------------------------------
# The one table of pairs


def test_pairs_tables_share_one_schema(col):
    pytest.importorskip("pyarrow", reason="Pairs.to_arrow needs pyarrow")
    pd = pytest.importorskip("pandas", reason="Pairs.to_pandas needs pandas")
    kept = ks.pairs(col[:6], col, max_distance=0.99)
    assert len(kept) > 0, "no pair kept: the test would show nothing"
    table = kept.to_arrow()
    assert table.schema.equals(ks.Pairs.arrow_schema())
    assert table.schema.names == [name for name, _ in ks.Pairs.COLUMNS]
    assert table.column("query_name").to_pylist() == [col.names[i] for i in kept.query.tolist()]
    assert table.column("reference_name").to_pylist() == [col.names[j] for j in kept.reference.tolist()]
    for name in ("query", "reference", "distance", "pvalue", "shared", "total"):
        assert table.column(name).to_pylist() == getattr(kept, name).tolist()
    frame = kept.to_pandas()
    pd.testing.assert_frame_equal(frame, table.to_pandas())
    shifted = kept.to_arrow(query_offset=10, reference_offset=100)
    assert shifted.column("query").to_pylist() == (kept.query + 10).tolist()
    assert shifted.column("reference").to_pylist() == (kept.reference + 100).tolist()
    assert shifted.column("query_name").equals(table.column("query_name"))
    empty = ks.pairs(col[:1]).to_arrow()  # one sketch: no pair
    assert empty.num_rows == 0 and empty.schema.equals(ks.Pairs.arrow_schema())


@pytest.fixture(scope="module")
def read_set_and_genome():
    """Error-free 100 bp reads at 14x of a 5 kb genome (FASTQ), and the genome (FASTA)."""
    rng = random.Random(12)
    genome = random_dna_bytes(rng, 5000)
    reads = [genome[i:i + 100] for i in range(0, 4900, 7)]
    fastq = b"".join(b"@r%d\n%s\n+\n%s\n" % (i, r, b"I" * len(r)) for i, r in enumerate(reads))
    return fastq, b">g\n" + genome + b"\n"


def test_sketches_made_with_different_min_counts_join_compare_and_save(tmp_path, read_set_and_genome):
    fastq, fasta = read_set_and_genome
    read_set = ks.sketch(fastq, k=15, num_hashes=300, min_count=2)
    genome = ks.sketch(fasta, k=15, num_hashes=300)
    both = read_set + genome
    assert both.min_counts.tolist() == [2, 1] and both.min_count == 2
    assert both[1:].min_count == 1 and both[1:].params() == genome.params()
    assert both[1:] == genome and both[:1] == read_set
    # Error-free reads at 14x hold every k-mer twice or more: the same sketch as the genome's.
    assert ks.distances(read_set, genome).tolist() == [[0.0]] == ks.distances(both)[:1, 1:].tolist()
    # Saved as format version 2 only when the sketches differ; every way back gives it whole.
    assert genome.to_bytes()[8] == read_set.to_bytes()[8] == 1
    path = tmp_path / "both.ksk"
    both.save(path)
    assert path.read_bytes()[8] == 2
    for loaded in (ks.load(path), pickle.loads(pickle.dumps(both)), ks.from_bytes(both.to_bytes())):
        assert loaded == both and loaded.min_counts.tolist() == [2, 1]
    rebuilt = ks.Collection(**_arrays(both), **_params(both), min_counts=[2, 1])
    assert rebuilt == both and rebuilt.fingerprint() == both.fingerprint()
    assert both.fingerprint() != (read_set + read_set).with_names(both.names).fingerprint()
    with pytest.raises(ValueError, match="min_counts must be at least 1"):
        ks.Collection(**_arrays(both), **_params(both), min_counts=[2, 0])


def test_read_sets_store_the_genome_size_and_other_sketches_their_bases(read_set_and_genome):
    fastq, fasta = read_set_and_genome
    bases = sum(len(line) for line in fastq.split(b"\n")[1::4])
    estimate = ks.sketch(fastq, k=15, num_hashes=300)
    h = estimate.hashes(0)
    assert int(estimate.lengths[0]) == int(2.0 ** 64 * len(h) / float(int(h[-1]))) != bases
    assert 4000 < estimate.lengths[0] < 6000  # the 5 kb genome's distinct 15-mers, about
    fasta_reads = b"".join(b">r\n" + line + b"\n" for line in fastq.split(b"\n")[1::4])
    cases = [(dict(reads="none"), fastq, bases), (dict(genome_size=4_600_000), fastq, 4_600_000),
             (dict(reads="all"), fasta, None), (dict(), fasta, 5000), (dict(), fasta_reads, bases),
             (dict(min_count=2), fasta_reads, None), (dict(min_count=2, reads="fastq"), fasta, 5000),
             (dict(per_record=True), fastq[:fastq.index(b"@r1")], 100)]
    for options, text, expected in cases:
        col = ks.sketch(text, k=15, num_hashes=300, **options)
        h = col.hashes(0)
        wanted = int(2.0 ** 64 * len(h) / float(int(h[-1]))) if expected is None else expected
        assert int(col.lengths[0]) == wanted, options
    assert ks.sketch(fasta, k=15, num_hashes=300, min_count=2, reads="fastq").min_counts.tolist() == [1]


@pytest.mark.parametrize("options, message", [
    (dict(reads="genomes"), "reads must be one of 'auto', 'fastq', 'all', 'none', got 'genomes'"),
    (dict(reads="none", min_count=2), "min_count filters read sets: with reads='none' no input is one"),
    (dict(genome_size=0), "genome_size must be in [1, 18446744073709551615], got 0"),
    (dict(genome_size=10, per_record=True), "genome_size is the length of a whole read set's sketch"),
    (dict(genome_size=10, reads="none"), "genome_size is the length of a whole read set's sketch"),
], ids=["unknown-reads", "filter-without-reads", "size-0", "per-record", "no-read-set"])
def test_read_options_that_mean_nothing_are_refused(options, message):
    with pytest.raises(ks.ParameterError) as info:
        ks.sketch(b">a\nACGTACGTACGTACGT\n", k=5, **options)
    assert message in str(info.value)


def test_sketches_without_a_length_get_the_estimated_genome_size_with_a_warning(read_set_and_genome):
    # Imported sketches (sourmash signatures) may come without a length: their p-values would be
    # NaN and a p-value bound would drop every pair. They get Mash's estimate from the sketch.
    fastq, fasta = read_set_and_genome
    genome = ks.sketch(fasta, k=15, num_hashes=300)
    reads = ks.sketch(fastq, k=15, num_hashes=300, reads="none")
    imported = ks.Collection(**{**_arrays(reads), "lengths": np.zeros(1, dtype="<u8")}, **_params(reads))
    estimated = ks.sketch(fastq, k=15, num_hashes=300)  # the same sketch, the estimate its length
    with pytest.warns(ks.SketchWarning, match="1 sketch without a sequence length"):
        kept = ks.pairs(imported, genome, max_pvalue=1e-3)
    expected = ks.pairs(estimated, genome, max_pvalue=1e-3)
    assert len(kept) == len(expected) == 1 and np.isfinite(kept.pvalue).all()
    assert kept.pvalue.tolist() == expected.pvalue.tolist()
    assert imported.lengths.tolist() == [0]  # the collection itself is left as it was
