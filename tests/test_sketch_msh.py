"""Mash sketch files (.msh): read as collections equal to `mash info -d`, compared as `mash dist`
compares them, written so that Mash reads them as its own; every damaged file one InputError."""
import glob
import json
import pickle
import re
import shutil
import struct
import subprocess

import numpy as np
import pytest

import kavrine_sketch as ks

from helpers import UNDER_ASAN

GENOMES = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz"))
needs_genomes = pytest.mark.skipif(not GENOMES, reason="ragout-examples is not installed")
needs_mash = pytest.mark.skipif(shutil.which("mash") is None or UNDER_ASAN,
                                reason="mash is not installed (or AddressSanitizer is preloaded)")


def mash(*args):
    return subprocess.run(["mash", *map(str, args)], check=True, capture_output=True, text=True).stdout


def mash_info(path):
    return json.loads(mash("info", "-d", path))


def assert_collection_is_info(col, info):
    """Every field `mash info -d` shows."""
    assert (col.k, col.num_hashes, col.seed, col.hash, col.min_count) == (
        info["kmer"], info["sketchSize"], info["hashSeed"], "murmur3", 1)
    assert info["alphabet"] == "ACGT" and info["canonical"] and not info["preserveCase"]
    assert info["hashBits"] == (64 if col.k > 16 else 32)
    assert col.names == [s["name"] for s in info["sketches"]]
    assert col.comments == [s["comment"] for s in info["sketches"]]
    assert col.lengths.tolist() == [s["length"] for s in info["sketches"]]
    assert [col.hashes(i).tolist() for i in range(len(col))] == [s["hashes"] for s in info["sketches"]]


def without_comments(col):
    return ks.Collection(col.names, col.lengths, col.offsets, col.all_hashes, **col.params())


def small_collection(k=21, seed=42, comments=("first", "", "δεύτερο [2 seqs]")):
    """Three murmur3 sketches (one empty) with names and comments of several scripts."""
    top = 1 << (64 if k > 16 else 32)
    rng = np.random.default_rng(k)
    parts = [np.unique(rng.integers(0, top, 50, dtype=np.uint64))[:40], np.zeros(0, np.uint64),
             np.unique(rng.integers(0, top, 50, dtype=np.uint64))[:7]]
    offsets = np.cumsum([0] + [len(p) for p in parts]).astype(np.uint64)
    return ks.Collection(["a.fa", "", "βeta/γ.fa"], np.array([1000, 0, 1 << 40], np.uint64), offsets,
                         np.concatenate(parts), k=k, num_hashes=40, seed=seed, hash="murmur3",
                         comments=comments)


# ---------------------------------------------------------------------------------------------
# against Mash


@pytest.mark.slow
@needs_genomes
@needs_mash
@pytest.mark.parametrize("k, seed", [(21, 42), (13, 7)], ids=["k21-64bit", "k13-32bit-seed7"])
def test_mash_files_load_as_mash_info_shows_them_and_compare_as_mash_dist(tmp_path, k, seed):
    mash("sketch", "-k", k, "-S", seed, "-s", 1000, "-o", tmp_path / "ref", *GENOMES)
    msh = tmp_path / "ref.msh"
    with open(msh, "rb") as f:
        assert ks.input_kind(f.read(ks.SNIFF_BYTES)) is ks.InputKind.MSH
    col = ks.load(msh)
    assert_collection_is_info(col, mash_info(msh))
    assert col == ks.load_msh(msh) == ks.parse_msh(msh.read_bytes(), "ref.msh")
    # Mash's sketches are ours: the same files sketched here with Mash's hash.
    assert without_comments(col) == ks.sketch(GENOMES, k=k, num_hashes=1000, seed=seed,
                                              hash="murmur3").with_names(GENOMES)
    # Through a kavrine collection file and back to Mash's: every field kept, comments included.
    col.save(tmp_path / "ref.ksk")
    assert ks.load(tmp_path / "ref.ksk") == col
    ks.load(tmp_path / "ref.ksk").save(tmp_path / "again.msh", format="msh")
    assert mash_info(tmp_path / "again.msh") == mash_info(msh)
    index = {name: i for i, name in enumerate(col.names)}
    every = ks.pairs(col, col)
    at = {(int(q), int(r)): n for n, (q, r) in enumerate(zip(every.query, every.reference))}
    lines = mash("dist", msh, msh).splitlines()
    assert len(lines) == len(GENOMES) ** 2 == len(every)
    chance = 0
    for line in lines:
        reference, query, distance, pvalue, shared = line.split("\t")
        n = at[index[query], index[reference]]
        assert f"{every.distance[n]:.6g}" == f"{float(distance):.6g}", line
        assert f"{every.pvalue[n]:.6g}" == pvalue, line
        assert f"{every.shared[n]}/{every.total[n]}" == shared, line
        chance += 0 < float(pvalue) < 1
    assert k > 16 or chance > 100  # k = 13: chance matches between species test the p-values


@pytest.mark.slow
@needs_genomes
@needs_mash
@pytest.mark.parametrize("k", [21, 15], ids=["k21-64bit", "k15-32bit"])
def test_saved_msh_files_read_in_mash_as_its_own_sketches(tmp_path, k):
    mash("sketch", "-k", k, "-s", 1000, "-o", tmp_path / "theirs", *GENOMES)
    ours = tmp_path / "ours.msh"
    ks.sketch(GENOMES, k=k, num_hashes=1000, hash="murmur3").with_names(GENOMES).save(ours, format="msh")
    mine, theirs = mash_info(ours), mash_info(tmp_path / "theirs.msh")
    for sketch in mine["sketches"] + theirs["sketches"]:
        sketch.pop("comment")  # Mash's is the first record's header; sketches made here have none
    assert mine == theirs
    assert mash("dist", ours, ours) == mash("dist", tmp_path / "theirs.msh", tmp_path / "theirs.msh")
    # And back: msh -> collection -> msh keeps every sketch.
    again = tmp_path / "again.msh"
    ks.load(ours).save(again, format="msh")
    assert again.read_bytes() == ours.read_bytes()


@needs_mash
@pytest.mark.parametrize("k, seed", [(21, 42), (21, 3), (12, 42)], ids=["k21", "k21-seed3", "k12-32bit"])
def test_small_collections_round_trip_through_mash_paste(tmp_path, k, seed):
    col = small_collection(k, seed)
    col.save(tmp_path / "a.msh", format="msh")
    assert (tmp_path / "a.msh").read_bytes() == col.to_bytes("msh")
    assert_collection_is_info(col, mash_info(tmp_path / "a.msh"))
    # Mash reads ours and writes its own file of the same sketches, byte for byte ours.
    col[:1].save(tmp_path / "first.msh", format="msh")
    col[1:].save(tmp_path / "rest.msh", format="msh")
    mash("paste", tmp_path / "pasted", tmp_path / "first.msh", tmp_path / "rest.msh")
    assert ks.load(tmp_path / "pasted.msh") == col
    assert (tmp_path / "pasted.msh").read_bytes() == col.to_bytes("msh")


# ---------------------------------------------------------------------------------------------
# without Mash: round trips, refusals, damaged files


@pytest.mark.parametrize("k", [21, 16, 5], ids=["k21", "k16-32bit", "k5-32bit"])
def test_round_trip_keeps_every_sketch(tmp_path, k):
    col = small_collection(k)
    col.save(tmp_path / "c.msh", format="msh")
    assert ks.load(tmp_path / "c.msh") == col
    assert ks.parse_msh(bytearray(col.to_bytes("msh")), "mem") == col
    # Comments go through kavrine's collection file, slicing and joining.
    col.save(tmp_path / "c.ksk")
    assert ks.load(tmp_path / "c.ksk") == col and ks.load(tmp_path / "c.ksk").comments == col.comments
    assert (col[:1] + col[1:]).comments == col[::-1][::-1].comments == col.comments
    assert col[1:2].comments == [""] and ks.from_bytes(col[1:2].to_bytes()) == without_comments(col[1:2])
    assert pickle.loads(pickle.dumps(col)).comments == col.comments
    assert col.with_names(["x", "y", "z"]).comments == col.comments
    assert col.fingerprint() != without_comments(col).fingerprint()
    # min_count is not recorded: Mash records none.
    assert ks.Collection(col.names, col.lengths, col.offsets, col.all_hashes, k=k, num_hashes=40,
                         seed=42, hash="murmur3", min_count=2,
                         comments=col.comments).to_bytes("msh") == col.to_bytes("msh")


@pytest.mark.parametrize("col, message", [
    (ks.Collection(["a"], np.array([1], np.uint64), np.array([0, 1], np.uint64), np.array([5], np.uint64),
                   k=21, num_hashes=5, seed=42, hash="kavrine"),
     "a Mash sketch file holds murmur3 sketches (Mash's hash); this collection uses hash='kavrine'"),
    (ks.Collection(["a"], np.array([1], np.uint64), np.array([0, 1], np.uint64), np.array([5], np.uint64),
                   k=21, num_hashes=1 << 32, seed=42, hash="murmur3"),
     "num_hashes=4294967296: a Mash sketch file records sketch sizes up to 4294967295"),
    (ks.Collection(["a"], np.array([1], np.uint64), np.array([0, 1], np.uint64),
                   np.array([1 << 33], np.uint64), k=16, num_hashes=5, seed=42, hash="murmur3"),
     "hash value 8589934592 does not fit the 32 bits Mash keeps for k = 16"),
], ids=["kavrine-hash", "sketch-size", "wide-hash-at-k16"])
def test_what_mash_cannot_hold_is_refused_and_nothing_is_written(tmp_path, col, message):
    with pytest.raises(ks.ParameterError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        col.save(tmp_path / "x.msh", format="msh")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ks.ParameterError, match="format must be one of 'ksk', 'msh', 'sig', got 'sig2'"):
        col.save(tmp_path / "x.msh", format="sig2")


def _words(data):
    return [struct.unpack_from("<Q", data, 8 * i)[0] for i in range(len(data) // 8)]


def _with_word(data, index, value):
    out = bytearray(data)
    struct.pack_into("<Q", out, 8 * index, value)
    return bytes(out)


def _damaged():
    """(id, bytes, message) of damaged and unsupported files made from a good one (seed 42, k 21,
    one segment: file word 1 the root pointer, 2-4 the root's data, 5-8 its pointers, 10 the
    references' tag, 11-19 the first reference)."""
    good = small_collection().to_bytes("msh")
    w = _words(good)
    names_ptr, hashes_ptr = w[11 + 2 + 2], w[11 + 2 + 5]
    return [
        ("empty", b"", "not a Mash sketch file (0 bytes)"),
        ("cut in the table", good[:6], "not a Mash sketch file (6 bytes)"),
        ("cut in the segment", good[:len(good) // 2], "truncated: segment 0 ends at byte"),
        ("cut by one byte", good[:-1], "truncated: segment 0 ends at byte"),
        ("pointer out of its segment", _with_word(good, 15, (names_ptr & ~0xFFFFFFFF) | (5000 << 2 | 1)),
         "corrupt: the name of sketch 0 points outside its segment"),
        ("huge hash list", _with_word(good, 18, (hashes_ptr & 0xFFFFFFFF) | (5 | ((1 << 29) - 1) << 3) << 32),
         "corrupt: the hashes of sketch 0 lies outside its segment"),
        ("huge list of empty references", _with_word(good, 10, (1 << 29) << 2),
         "corrupt: the message reads more than its own size (pointers share data)"),
        ("capability root", _with_word(good, 1, 3), "corrupt: the root is a capability pointer"),
        ("far pointer to nowhere", _with_word(good, 1, 2 | 7 << 32),
         "corrupt: the far pointer of the root names segment 7 of 1"),
        ("unsorted hashes", _swap_first_hashes(good, w, hashes_ptr),
         "the hashes of sketch 0 are not strictly ascending"),
        ("non-canonical", _with_word(good, 3, w[3] | 1 << 33), "non-canonical Mash sketches (mash sketch -n)"),
        ("case-preserving", _with_word(good, 3, w[3] | 1 << 34), "case-preserving Mash sketches (mash sketch -Z)"),
        ("k = 0", _with_word(good, 2, 0), "corrupt: k = 0"),
        ("sketch size 0", _with_word(good, 3, w[3] & ~0xFFFFFFFF), "corrupt: a sketch size of 0"),
    ]


def _swap_first_hashes(good, w, hashes_ptr):
    at = 18 + 1 + ((hashes_ptr & 0xFFFFFFFF) >> 2)
    return _with_word(_with_word(good, at, w[at + 1]), at + 1, w[at])


@pytest.mark.parametrize("data, message", [case[1:] for case in _damaged()], ids=[case[0] for case in _damaged()])
def test_damaged_files_raise_one_input_error_naming_the_file(tmp_path, data, message):
    path = tmp_path / "bad.msh"
    path.write_bytes(data)
    with pytest.raises(ks.InputError) as caught:
        ks.load_msh(path)
    assert str(caught.value).startswith(f"{path}: ")
    assert message in str(caught.value)
    with pytest.raises(ks.InputError, match="^mem: "):
        ks.parse_msh(data, "mem")


def test_a_protein_alphabet_is_refused():
    good = small_collection().to_bytes("msh")
    w = _words(good)
    # The alphabet pointer (file word 7) points at the last word, "ACGT\0": make it five letters.
    data = good[:-8] + b"ACDEF\0\0\0"
    data = _with_word(data, 7, (w[7] & 0xFFFFFFFF) | (2 | 6 << 3) << 32)
    with pytest.raises(ks.InputError, match="^mem: Mash sketches of the alphabet 'ACDEF': only DNA"):
        ks.parse_msh(data, "mem")


def test_input_kind_tells_mash_files_from_the_rest():
    col = small_collection()
    assert ks.input_kind(col.to_bytes("msh")) is ks.InputKind.MSH
    assert ks.input_kind(col.to_bytes()) is ks.InputKind.COLLECTION
    for text in (b">a\nACGT\n", b"@r\nACGT\n+\nIIII\n", b"\x1f\x8b\x08\x00", b"", b"\x00" * 64):
        assert ks.input_kind(text) is ks.InputKind.SEQUENCES


@needs_genomes
@needs_mash
def test_a_mash_file_saved_again_is_byte_for_byte_mashs(tmp_path):
    # Small sketches: a file of one Cap'n Proto segment, comments and all.
    mash("sketch", "-s", 20, "-o", tmp_path / "small", *GENOMES[:3])
    data = (tmp_path / "small.msh").read_bytes()
    col = ks.parse_msh(data, "small.msh")
    assert col.comments and all(col.comments)
    assert col.to_bytes("msh") == data


@pytest.mark.parametrize("comments, error, message", [
    (["a", "b"], ks.ParameterError, "3 names but 2 comments"),
    (["a", 5, "c"], ks.ParameterTypeError, "comments[1] must be str, not int"),
    ("abc", ks.ParameterTypeError, "comments must be a sequence of str, not a single string"),
], ids=["count", "type", "string"])
def test_comments_given_to_the_constructor_are_checked(comments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        small_collection(comments=comments)
