"""kavrine_sketch.Collection: access, slicing, merging, saving, loading, pickling, and refusing
files that are not what they claim."""
import os
import pickle
import random
import struct
import subprocess
import sys
import textwrap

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


def test_loading_a_large_collection_maps_it(tmp_path):
    rng = np.random.default_rng(0)
    n, size = 20000, 256
    hashes = np.sort(rng.integers(0, 2**63, size=(n, size), dtype=np.uint64), axis=1).ravel()
    offsets = np.arange(0, n * size + 1, size, dtype=np.uint64)
    big = ks.Collection([f"g{i}" for i in range(n)], np.full(n, 5_000_000, dtype=np.uint64), offsets,
                        hashes, k=21, num_hashes=size, seed=42, hash="kavrine")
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
