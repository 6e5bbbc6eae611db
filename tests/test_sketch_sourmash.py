"""kavrine_sketch.load_sourmash: sourmash signature files (JSON, gzip, zip) as collections, every
bad file refused with one ValueError naming it (and the zip member) and the problem, and memory
bounded whatever the file holds (peak RSS of a child process, this file run as a script)."""
import csv
import gzip
import io
import json
import os
import random
import shutil
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import kavrine_sketch as ks
from kavrine_sketch import _sourmash
from kavrine_sketch._sourmash import parse_sourmash

from helpers import UNDER_ASAN, peak_rss_bytes, random_dna_bytes, rss_bytes

MIB = 1 << 20
U64 = (1 << 64) - 1


# ---------------------------------------------------------------------------------------------
# Documents, and the plain reading of them (by the json module) that results are checked against


def sketch(mins, ksize=21, num=0, **fields):
    return {"num": num, "ksize": ksize, "seed": 42, "max_hash": 0, "mins": mins,
            "md5sum": "0" * 32, "molecule": "DNA", **fields}


def signature(*sketches, **fields):
    return {"class": "sourmash_signature", "email": "", "hash_function": "0.murmur64",
            "filename": "genome.fa", "license": "CC0", "signatures": list(sketches),
            "version": 0.4, **fields}


def expected(doc, k=None, num_hashes=None):
    """(names, hashes of each sketch, num_hashes) as the import defines them, read from `doc`."""
    records = doc if isinstance(doc, list) else [doc]
    found = [(r.get("name") or r.get("filename") or "unnamed", s) for r in records
             for s in r["signatures"] if s.get("molecule", "dna").lower() == "dna"]
    if k is None:
        (k,) = {s["ksize"] for _, s in found}
    chosen = [(name, s) for name, s in found if s["ksize"] == k]
    if num_hashes is None:
        num_hashes = max(s.get("num", 0) for _, s in chosen) or 1024
    return ([name for name, _ in chosen],
            [sorted(set(s["mins"]))[:num_hashes] for _, s in chosen], num_hashes)


def check_collection(col, doc, k=None, num_hashes=None):
    names, hashes, size = expected(doc, k, num_hashes)
    assert col.names == names
    assert [col.hashes(i).tolist() for i in range(len(col))] == hashes
    assert (col.num_hashes, col.hash, col.seed) == (size, "murmur3", 42)
    assert col.k == (k if k is not None else doc_ksize(doc))


def doc_ksize(doc):
    records = doc if isinstance(doc, list) else [doc]
    return records[0]["signatures"][0]["ksize"]


def gzipped(text, members=1):
    """`text` as gzip, cut into `members` gzip members one after another."""
    step = max(1, -(-len(text) // members))
    return b"".join(gzip.compress(text[i:i + step]) for i in range(0, max(1, len(text)), step))


def zipped(members, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buffer.getvalue()


RNG = random.Random(11)
DOC = [signature(sketch(sorted(RNG.sample(range(1 << 60), 40)), num=40), name="first"),
       signature(sketch(sorted(RNG.sample(range(1 << 60), 30)), num=40), name="second")]
TEXT = json.dumps(DOC).encode()


def write(tmp_path, data, name="sigs.sig"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


# ---------------------------------------------------------------------------------------------
# Valid files load as the plain reading says


def _deep_ignored(text):
    return text.replace(b'"DEEP"', b"[" * 100_000 + b"1" + b"]" * 100_000)


def _pretty(doc):
    return json.dumps(doc, indent=4).encode()


WIDE = sorted({0, U64, *(RNG.getrandbits(64) for _ in range(200_000))})
ODD_FIELDS = {"f": [1.5, -2e-3, 1e300], "s": ["a\\\"\u00e9\n", ""], "o": {"a": {"b": [[], {}]}},
              "t": [True, False, None], "neg": [-1, -0, 12], "empty": [], "abundances": [3, 1, 9]}

VALID = {
    # id: (document, text from json.dumps(document), arguments)
    "compact": (DOC, lambda d: json.dumps(d, separators=(",", ":")).encode(), {}),
    "pretty": (DOC, _pretty, {}),
    "one-signature-object": (DOC[0], None, {}),
    "byte-order-mark": (DOC, lambda d: b"\xef\xbb\xbf" + json.dumps(d).encode(), {}),
    "unsorted-repeated-mins": (signature(sketch([9, 3, 3, U64, 0, 9, 5])), None, {}),
    "every-kind-of-ignored-field": (signature(sketch([5, 7], **ODD_FIELDS), **ODD_FIELDS), None,
                                    {}),
    "deep-nesting-in-an-ignored-field": (signature(sketch([1, 2], deep="DEEP")),
                                         lambda d: _deep_ignored(json.dumps(d).encode()), {}),
    "wide-array-read-in-pieces": (signature(sketch(WIDE[::-1])), _pretty, {"num_hashes": 1 << 20}),
    "protein-skipped": (signature(sketch([U64] * 3, molecule="protein"), sketch([4, 5])), None, {}),
    "names-fall-back": ([signature(sketch([1]), name=""), signature(sketch([2]), name=None),
                         signature(sketch([3]), name=None, filename=None),
                         signature(sketch([4]), name="n\u00e9\t\"q\"")], None, {}),
    "num-and-scaled-cut": ([signature(sketch(list(range(10, 60)), num=0, max_hash=1 << 40)),
                            signature(sketch(list(range(5)), num=20))], None, {}),
    "k-chosen-among-two": (signature(sketch([1, 2, 3], ksize=21), sketch([4, 5], ksize=31)), None,
                           {"k": 31, "num_hashes": 1}),
    "empty-mins": (signature(sketch([]), sketch([1])), None, {}),
}


@pytest.mark.parametrize("doc,text,kwargs", VALID.values(), ids=VALID.keys())
def test_valid_documents_load_as_the_plain_reading(tmp_path, doc, text, kwargs):
    data = (text or (lambda d: json.dumps(d).encode()))(doc)
    col = ks.load_sourmash(write(tmp_path, data), **kwargs)
    check_collection(col, doc, **kwargs)
    assert col.params()["k"] == col.k


SHORT_MINS = {
    "empty": [], "one": [5], "two-equal": [5, 5], "three-unsorted": [3, 1, 2],
    "pairs-descending": [2, 2, 1, 1, 0, 0, 7], "descending-twice": list(range(10, 0, -1)) * 2,
    "ascending": list(range(10)), "equal-across-blocks": [4, 1, 4, 4, 4, 4, 4, 1, 9],
}


@pytest.mark.parametrize("mins", SHORT_MINS.values(), ids=SHORT_MINS.keys())
def test_mins_sorted_and_without_repeats_across_comparison_blocks(tmp_path, monkeypatch, mins):
    monkeypatch.setattr(_sourmash, "_BLOCK", 3)  # blocks of three values: every boundary case
    doc = signature(sketch(mins))
    check_collection(ks.load_sourmash(write(tmp_path, json.dumps(doc).encode())), doc)


PACKINGS = {
    "json": lambda: TEXT,
    "json-after-bom-and-space": lambda: b"\xef\xbb\xbf\n  " + TEXT,
    "gzip": lambda: gzipped(TEXT),
    "gzip-three-members": lambda: gzipped(TEXT, 3),
    "gzip-zero-padded": lambda: gzipped(TEXT) + b"\0" * 9,
    "zip-deflated": lambda: zipped({"a/first.sig": json.dumps(DOC[0]), "SOURMASH-MANIFEST.csv": "x",
                                    "b/second.json": json.dumps(DOC[1])}),
    "zip-stored-sig-gz": lambda: zipped({"s/1.sig.gz": gzipped(json.dumps(DOC[0]).encode()),
                                         "s/2.json.gz": gzipped(json.dumps(DOC[1]).encode())},
                                        zipfile.ZIP_STORED),
    # sourmash's name for a second member of the same md5sum.
    "zip-repeated-md5": lambda: zipped({"signatures/0a.sig.gz": gzipped(json.dumps(DOC[0]).encode()),
                                        "signatures/0a.sig.gz_0": gzipped(json.dumps(DOC[1]).encode()),
                                        "notes.sig.txt": "x"}),
}


@pytest.mark.parametrize("make", PACKINGS.values(), ids=PACKINGS.keys())
def test_every_packing_gives_the_same_collection(tmp_path, make):
    data = make()
    path = write(tmp_path, data)
    check_collection(ks.load_sourmash(path), DOC)
    check_collection(ks.load(path), DOC)  # recognised by content
    # The bytes of the file give the same collection as the file.
    from_bytes = parse_sourmash(data, "label")
    assert from_bytes.names == ["first", "second"]
    assert from_bytes.all_hashes.tolist() == ks.load_sourmash(path).all_hashes.tolist()


# ---------------------------------------------------------------------------------------------
# Bad documents: one ValueError naming the file and the problem


def _doc(*sketches, **fields):
    return json.dumps(signature(*sketches, **fields)).encode()


def _with_mins(literal):
    return b'{"signatures": [{"ksize": 21, "mins": ' + literal + b"}]}"


def _with_field(name, literal):
    return b'{"signatures": [{"ksize": 21, "mins": [1], "' + name + b'": ' + literal + b"}]}"


MINS = "'mins' must be an array of integers from 0 to 2**64 - 1"
KSIZE = "'ksize' must be an integer from 1 to 4294967295, not"
NUM = "'num' must be an integer from 0 to 4294967295, not"
NOT_JSON = "not a sourmash signature file (invalid JSON"

BAD_DOCUMENTS = {
    # id: (file content, fragment of the message after "<path>: ")
    "empty-file": (b"", "not a sourmash signature file (expected a JSON array or object, "
                        "found nothing)"),
    "top-level-number": (b"5", "expected a JSON array or object, found a number"),
    "deep-nesting": (b"[" * 100_000 + b"]" * 100_000,
                     "item 0 is not a sourmash signature (expected an object, found an array)"),
    "deep-nesting-unclosed-in-ignored-field": (b'{"signatures": [], "x": ' + b"[" * 100_000,
                                               NOT_JSON),
    "item-not-an-object": (b"[5]", "item 0 is not a sourmash signature (expected an object"),
    "no-signatures": (b'[{"name": "x"}]', "item 0 is not a sourmash signature (no 'signatures')"),
    "signatures-an-object": (b'{"signatures": {}}',
                             "signature 0: 'signatures' must be an array, not an object"),
    "sketch-a-number": (b'{"signatures": [5]}',
                        "signature 0, sketch 0: expected an object, found a number"),
    "ksize-missing": (_doc({"mins": [1, 2]}), "signature 0, sketch 0: no 'ksize'"),
    "mins-missing": (_doc({"ksize": 21}), "signature 0, sketch 0: no 'mins'"),
    "mins-null": (_with_mins(b"null"), f"{MINS}, not null"),
    "mins-a-string": (_with_mins(b'"1,2"'), f"{MINS}, not a string"),
    "mins-negative": (_with_mins(b"[1, -1]"), f"{MINS} (found '-1')"),
    "mins-2-to-the-64": (_with_mins(b"[1, 18446744073709551616, 3]"),
                         f"{MINS} (found '18446744073709551616')"),
    "mins-21-digits": (_with_mins(b"[100000000000000000000]"),
                       f"{MINS} (found '100000000000000000000')"),
    "mins-huge": (_with_mins(b"[" + b"9" * 5000 + b"]"), f"{MINS} (found '9999999999"),
    "mins-a-float": (_with_mins(b"[1, 2.5]"), f"{MINS} (found '2.5')"),
    "mins-nested": (_with_mins(b"[1, [2]]"), f"{MINS} (found '[2')"),
    "mins-a-string-item": (_with_mins(b'[1, "2"]'), f"{MINS} (found '\"2\"')"),
    "mins-empty-item": (_with_mins(b"[1,,2]"), f"{MINS} (found '')"),
    "mins-trailing-comma": (_with_mins(b"[1, 2,]"), f"{MINS} (found '')"),
    "mins-two-numbers-in-one-item": (_with_mins(b"[1 2]"), f"{MINS} (found '1 2')"),
    "mins-leading-zero": (_with_mins(b"[1, 012]"), f"{MINS} (found '012')"),
    "mins-unterminated": (b'{"signatures": [{"ksize": 21, "mins": [1, 2',
                          f"{NOT_JSON}: unterminated array"),
    "ksize-a-string": (_doc(sketch([1], ksize="21")), f"{KSIZE} a string"),
    "ksize-a-boolean": (_doc(sketch([1], ksize=True)), f"{KSIZE} a boolean"),
    "ksize-zero": (_doc(sketch([1], ksize=0)), f"{KSIZE} 0"),
    "ksize-huge": (_doc(sketch([1], ksize=10 ** 60)), f"{KSIZE} 1000000000"),
    "ksize-twice": (b'{"signatures": [{"ksize": 21, "ksize": 31, "mins": []}]}',
                    "'ksize' appears twice"),
    "num-a-float": (_with_field(b"num", b"21.0"), f"{NUM} 21.0"),
    "num-null": (_doc(sketch([1], num=None)), f"{NUM} null"),
    "seed-negative": (_doc(sketch([1], seed=-1)),
                      "'seed' must be an integer from 0 to 18446744073709551615, not -1"),
    "name-a-number": (_doc(sketch([1]), name=5),
                      "signature 0: 'name' must be a string, not a number"),
    "filename-an-array": (_doc(sketch([1]), filename=["a"]),
                          "signature 0: 'filename' must be a string, not an array"),
    "molecule-a-number": (_doc(sketch([1], molecule=3)),
                          "'molecule' must be a string, not a number"),
    "molecule-null": (_doc(sketch([1], molecule=None)), "'molecule' must be a string, not null"),
    "name-not-utf8": (b'{"name": "\xff", "signatures": []}', f"{NOT_JSON}: bad string"),
    "name-lone-surrogate": (b'{"name": "\\ud800", "signatures": []}', f"{NOT_JSON}: bad string"),
    "name-control-character": (b'{"name": "a\x01b", "signatures": []}', f"{NOT_JSON}: bad string"),
    "name-bad-escape": (b'{"name": "a\\qb", "signatures": []}', f"{NOT_JSON}: bad string"),
    "string-unterminated": (b'{"name": "abc\\"}', f"{NOT_JSON}: unterminated string"),
    "missing-comma": (b'{"signatures": [] "name": "x"}',
                      f"{NOT_JSON}: expected ',' or '}}' at line 1, column 19)"),
    "bad-literal": (b'{"signatures": [], "x": nul}', f"{NOT_JSON}: expected a value"),
    "leading-zero-in-ignored-field": (b'{"signatures": [], "x": 01}',
                                      f"{NOT_JSON}: expected ',' or '}}'"),
    "extra-data": (TEXT + b" []", f"{NOT_JSON}: unexpected data after the document"),
    "no-dna": (_doc(sketch([1], molecule="protein")), "no DNA signature"),
    "other-seed": (_doc(sketch([1], seed=7), name="g"), "signature 'g' uses seed 7"),
    "k-below-17": (_doc(sketch([1], ksize=15)), "k=15: only 17 <= k <= 32 can be compared"),
    "several-k": (_doc(sketch([1], ksize=21), sketch([1], ksize=31)),
                  "several k-mer sizes [21, 31]: pass k="),
}


# Messages about the whole file name the file; the others name the zip member they come from.
FILE_LEVEL = {"no-dna", "several-k", "k-below-17"}


@pytest.mark.parametrize("packing", ["json", "gzip", "zip"])
@pytest.mark.parametrize("case", BAD_DOCUMENTS.keys())
def test_bad_documents_raise_one_value_error_naming_file_and_problem(tmp_path, case, packing):
    content, fragment = BAD_DOCUMENTS[case]
    path = write(tmp_path, {"json": content, "gzip": gzipped(content),
                            "zip": zipped({"sigs/a.sig": content})}[packing])
    with pytest.raises(ValueError) as raised:
        ks.load_sourmash(path)
    assert type(raised.value) is ks.InputError  # a ValueError; not a JSONDecodeError or UnicodeDecodeError
    message = str(raised.value)
    where = f"{path}:sigs/a.sig: " if packing == "zip" and case not in FILE_LEVEL else f"{path}: "
    assert message.startswith(where) and fragment in message, message


def _flip_middle(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


def _stored_zip_with_bad_crc():
    data = zipped({"a.sig": TEXT}, zipfile.ZIP_STORED)
    at = data.index(TEXT) + 5
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


BAD_PACKINGS = {
    # id: (file content, fragment of the message, member named or None)
    "gzip-corrupt": (_flip_middle(gzipped(TEXT)), "corrupt gzip data", None),
    "gzip-truncated": (gzipped(TEXT)[:-20], "corrupt gzip data (truncated)", None),
    "gzip-trailing-bytes": (gzipped(TEXT) + b"junk", "bytes after the compressed stream", None),
    "zip-unreadable": (b"PK\x03\x04" + b"x" * 100, "not a readable zip file", None),
    "zip-member-bad-crc": (_stored_zip_with_bad_crc(), "unreadable zip member", "a.sig"),
    "zip-member-bzip2": (zipped({"a.sig": TEXT}, zipfile.ZIP_BZIP2),
                         "unsupported zip compression method 12", "a.sig"),
    "zip-member-corrupt-gzip": (zipped({"a.sig.gz": _flip_middle(gzipped(TEXT))},
                                       zipfile.ZIP_STORED),
                                "corrupt gzip data", "a.sig.gz"),
    "zip-member-second-bad": (zipped({"1.sig": TEXT, "2.sig": b'{"signatures": [5]}'}),
                              "signature 0, sketch 0: expected an object", "2.sig"),
    "zip-without-signatures": (zipped({"SOURMASH-MANIFEST.csv": "x", "readme.txt": "y"}),
                               "no DNA signature", None),
}


@pytest.mark.parametrize("content,fragment,member", BAD_PACKINGS.values(), ids=BAD_PACKINGS.keys())
def test_bad_packings_raise_one_value_error_naming_file_member_and_problem(tmp_path, content,
                                                                         fragment, member):
    path = write(tmp_path, content)
    with pytest.raises(ValueError) as raised:
        ks.load_sourmash(path)
    assert type(raised.value) is ks.InputError
    message = str(raised.value)
    where = f"{path}:{member}: " if member else f"{path}: "
    assert message.startswith(where) and fragment in message, message


def test_parse_sourmash_names_its_label():
    with pytest.raises(ValueError, match=r"^sample\.sig: signature 0, sketch 0: no 'ksize'$"):
        parse_sourmash(b'{"signatures": [{"mins": []}]}', "sample.sig")
    with pytest.raises(TypeError, match="data must be bytes"):
        parse_sourmash("{}", "sample.sig")


# ---------------------------------------------------------------------------------------------
# Arguments


BAD_ARGUMENTS = {
    "num_hashes-zero": ({"num_hashes": 0}, ValueError,
                        r"num_hashes must be in \[1, 4294967296\], got 0"),
    "num_hashes-negative": ({"num_hashes": -5}, ValueError, "got -5"),
    "num_hashes-above-2-to-the-32": ({"num_hashes": (1 << 32) + 1}, ValueError, "got 4294967297"),
    "num_hashes-bool": ({"num_hashes": True}, TypeError, "num_hashes must be an int, not bool"),
    "num_hashes-float": ({"num_hashes": 10.0}, TypeError, "num_hashes must be an int, not float"),
    "num_hashes-str": ({"num_hashes": "10"}, TypeError, "num_hashes must be an int, not str"),
    "k-16": ({"k": 16}, ValueError, r"k must be in \[17, 32\], got 16"),
    "k-33": ({"k": 33}, ValueError, r"k must be in \[17, 32\], got 33"),
    "k-bool": ({"k": True}, TypeError, "k must be an int, not bool"),
    "k-float": ({"k": 21.0}, TypeError, "k must be an int, not float"),
}


@pytest.mark.parametrize("kwargs,error,message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_bad_arguments_are_refused(tmp_path, kwargs, error, message):
    path = write(tmp_path, TEXT)
    with pytest.raises(error, match=message):
        ks.load_sourmash(path, **kwargs)
    with pytest.raises(error, match=message):
        parse_sourmash(TEXT, "label", **kwargs)


@pytest.mark.parametrize("num_hashes", [1, 1 << 32, np.int64(7)],
                         ids=["one", "2-to-the-32", "numpy-int"])
def test_num_hashes_at_the_ends_of_its_range(tmp_path, num_hashes):
    col = ks.load_sourmash(write(tmp_path, TEXT), k=np.int32(21), num_hashes=num_hashes)
    check_collection(col, DOC, k=21, num_hashes=int(num_hashes))


# ---------------------------------------------------------------------------------------------
# Bombs: refused once the content reaches the bound, without inflating the rest


def _gzip_bomb(size_mib):
    """gzip members of 1 MiB of '0,' each (about 1 KB): a hash list inflating to `size_mib` MiB."""
    member = gzip.compress(b"0," * (MIB // 2), 9)
    return gzip.compress(b'{"signatures": [{"ksize": 21, "mins": [') + member * size_mib


def _zip_bomb(size_mib):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        with z.open("bomb.sig", "w", force_zip64=True) as f:
            f.write(b'{"signatures": [{"ksize": 21, "mins": [')
            for _ in range(size_mib):
                f.write(b"0," * (MIB // 2))
            f.write(b"0]}]}")
    return buffer.getvalue()


def _zip_of_many_valid_members(count):
    # Each member a valid signature of 1 MiB of text and 512 Ki hashes: fine alone, too much
    # together for a file of this size.
    member = b'{"signatures": [{"ksize": 21, "mins": [' + b"0," * (MIB // 2 - 24) + b"0]}]}"
    return zipped({f"s/{i}.sig": member for i in range(count)})


BOMBS = {
    # id: (content maker, member named in the message or None)
    "gzip-1GiB": (lambda: _gzip_bomb(1024), None),
    "zip-stored-sig-gz-1GiB": (lambda: zipped({"s/b.sig.gz": _gzip_bomb(1024)}, zipfile.ZIP_STORED),
                               "s/b.sig.gz"),
    "zip-deflated-128MiB": (lambda: _zip_bomb(128), "bomb.sig"),
    "zip-200-members-of-1MiB": (lambda: _zip_of_many_valid_members(200), "s/"),
}


@pytest.fixture(scope="module")
def bombs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bombs")
    paths = {}
    for name, (make, _) in BOMBS.items():
        paths[name] = folder / f"{name}.sig"
        paths[name].write_bytes(make())
    return paths


@pytest.mark.slow
def test_a_small_file_may_unpack_to_the_floor(tmp_path):
    # About 10 KB of gzip unpacking to 10 MiB of text and 42 MB of hashes: over 100 times its
    # size, under the 64 MiB floor.
    path = write(tmp_path, _gzip_bomb(10) + gzip.compress(b"1]}]}"), "floor.sig.gz")
    col = ks.load_sourmash(path, num_hashes=5)
    assert col.hashes(0).tolist() == [0, 1]


# ---------------------------------------------------------------------------------------------
# Memory: child side


def child_parse(path):
    """Reads the file in one allocation, then parses its bytes; reports the memory that took."""
    fd = os.open(path, os.O_RDONLY)
    try:
        data = os.read(fd, os.fstat(fd).st_size)
    finally:
        os.close(fd)
    parse_sourmash(b'{"signatures": [{"ksize": 21, "mins": [1]}]}', "warm-up")
    # The high-water mark restarts here, so memory freed before (by the import or the read) does
    # not hide what parsing takes.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = rss_bytes()
    assert peak_rss_bytes() <= before + MIB, (peak_rss_bytes(), before)
    try:
        col = parse_sourmash(data, path)
        result = {"sketches": len(col), "hashes": int(col.sizes.sum())}
    except ValueError as e:
        result = {"error": str(e)}
    return {"before": before, "peak": peak_rss_bytes(), "input": len(data), "result": result}


def run_child(path):
    proc = subprocess.run([sys.executable, __file__, "parse", str(path)], capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


# ---------------------------------------------------------------------------------------------
# Memory: parent side

needs_plain_memory = pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's shadow and "
                                        "quarantine memory is not the module's")


@pytest.mark.slow
@needs_plain_memory
@pytest.mark.parametrize("name", BOMBS.keys())
def test_bombs_are_refused_within_the_bound(bombs, name):
    report = run_child(bombs[name])
    message = report["result"].get("error", "")
    member = BOMBS[name][1]
    where = f"{bombs[name]}:{member}" if member else f"{bombs[name]}: "
    assert message.startswith(where) and "decompression bomb" in message, report
    # The content may unpack to the larger of 64 MiB and 100 times the file's size: a few hundred
    # MiB here, while the bombs inflate to 128 MiB - 1 GiB (and parsing the text of "0," as
    # Python objects would take 4 bytes per byte more).
    bound = max(64 * MIB, 100 * report["input"])
    assert report["peak"] - report["before"] <= bound + 32 * MIB, (bound, report)


def _plain(head, unit, size, tail):
    return head + unit * ((size - len(head) - len(tail)) // len(unit)) + tail


PLAIN = {
    # id: (text, sketches, hashes, memory the parse may use beyond the text, per byte of text)
    # A value that the standard reader turns into a Python object every 3 bytes (24 times the
    # text), and that is not kept here.
    "ignored-empty-objects": (_plain(b'{"signatures": [{"ksize": 21, "mins": [1]}], "x": [', b"{},",
                                     16 * MIB, b"{}]}"), 1, 1, 0.25),
    # A sketch every 27 bytes: its entries in six arrays and its name (about 2 bytes per byte
    # kept), the arrays once more while they grow (a reallocation may copy), the result's arrays.
    "tiny-sketches": (_plain(b'{"signatures": [', b'{"ksize": 21, "mins": [1]},', 16 * MIB,
                             b'{"ksize": 21, "mins": [1]}]}'), None, None, 6),
    # A hash every 2 bytes: 8 bytes each (4 per byte), once more in part while the array grows,
    # sorted in place. As Python objects they would take 4 per byte more, and the array as many.
    "hashes-of-two-bytes": (_plain(b'{"signatures": [{"ksize": 21, "mins": [', b"0,", 16 * MIB,
                                   b"1]}]}"), 1, 2, 6),
}


@pytest.mark.slow
@needs_plain_memory
@pytest.mark.parametrize("text,sketches,hashes,per_byte", PLAIN.values(), ids=PLAIN.keys())
def test_parsing_memory_is_a_small_multiple_of_the_text(tmp_path, text, sketches, hashes, per_byte):
    report = run_child(write(tmp_path, text))
    count = text.count(b'"ksize"')
    assert report["result"] == {"sketches": sketches or count, "hashes": hashes or count}, report
    used = report["peak"] - report["before"]
    assert used <= 8 * MIB + per_byte * len(text), (used, report)


# ---------------------------------------------------------------------------------------------
# sourmash's own files


@pytest.fixture(scope="module")
def genomes(tmp_path_factory):
    rng = random.Random(23)
    path = tmp_path_factory.mktemp("sourmash") / "genomes.fa"
    path.write_bytes(b"".join(b">g%d some description\n" % i + random_dna_bytes(rng, 6000) + b"\n"
                              for i in range(3)))
    return path


def sourmash_sketch(*args):
    subprocess.run(["sourmash", "sketch", "dna", *args], check=True, capture_output=True)


@pytest.mark.slow
@pytest.mark.skipif(shutil.which("sourmash") is None or UNDER_ASAN,
                    reason="sourmash is not installed (or AddressSanitizer is preloaded)")
def test_sourmash_sketches_import_with_its_names_and_hashes(genomes, tmp_path):
    import sourmash

    # Two k-mer sizes in one JSON file, the second a scaled sketch with abundances.
    both = tmp_path / "both.sig"
    sourmash_sketch("-p", "k=21,num=300", "-p", "k=31,scaled=10,abund", "-o", str(both),
                    str(genomes))
    with pytest.raises(ValueError, match=r"several k-mer sizes \[21, 31\]: pass k="):
        ks.load_sourmash(both)
    whole = ks.load_sourmash(both, k=21)
    assert whole.names == [str(genomes)]
    assert whole.hashes(0).tolist() == ks.sketch(str(genomes), k=21, num_hashes=300,
                                                 hash="murmur3").hashes(0).tolist()
    cut = ks.load_sourmash(both, k=31, num_hashes=100)
    assert cut.hashes(0).tolist() == ks.sketch(str(genomes), k=31, num_hashes=100,
                                               hash="murmur3").hashes(0).tolist()
    # One signature per record, in a zip of .sig.gz members; names as sourmash reads them.
    singles = tmp_path / "singles.zip"
    sourmash_sketch("--singleton", "-p", "k=21,num=100", "-o", str(singles), str(genomes))
    col = ks.load_sourmash(singles)
    theirs = {s.name: sorted(s.minhash.hashes)
              for s in sourmash.load_file_as_signatures(str(singles))}
    assert sorted(col.names) == sorted(theirs)
    assert all(col.hashes(i).tolist() == theirs[name] for i, name in enumerate(col.names))
    ours = ks.sketch(str(genomes), k=21, num_hashes=100, hash="murmur3", per_record=True)
    by_name = dict(zip(col.names, (col.hashes(i).tolist() for i in range(len(col)))))
    assert [by_name[f"g{i} some description"] for i in range(3)] == \
        [ours.hashes(i).tolist() for i in range(3)]


# ---------------------------------------------------------------------------------------------
# Writing signatures: sourmash reads ours as its own


@pytest.fixture(scope="module")
def genome_files(tmp_path_factory):
    """Three genome files, two of them close, and their paths."""
    rng = random.Random(29)
    folder = tmp_path_factory.mktemp("sigs")
    base = random_dna_bytes(rng, 30_000)
    close = bytearray(base)
    for at in rng.sample(range(len(close)), 300):
        close[at] = b"ACGT"[(b"ACGT".index(close[at]) + 1) % 4]
    paths = []
    for name, seq in (("a", base), ("b", bytes(close)), ("c", random_dna_bytes(rng, 30_000))):
        path = folder / f"{name}.fa"
        path.write_bytes(b">%s one\n%s\n>%s two\n%s\n" % (name.encode(), seq[:15_000],
                                                            name.encode(), seq[15_000:]))
        paths.append(str(path))
    return paths


def _ours(paths, **kwargs):
    params = {"k": 21, "num_hashes": 1000, "hash": "murmur3", **kwargs}
    return ks.sketch(paths, **params).with_names(paths)


@pytest.mark.parametrize("suffix, packing, start", [(".sig", "json", b"[{"), (".sig.gz", "gzip", b"\x1f\x8b"),
                                                    (".zip", "zip", b"PK")])
def test_saved_signatures_load_back_as_the_collection(genome_files, tmp_path, suffix, packing, start):
    col = _ours(genome_files + genome_files[:1], num_hashes=300)  # the first twice: one md5sum
    path = tmp_path / f"ours{suffix}"
    col.save(path, format="sig")
    data = path.read_bytes()
    assert ks.signature_packing(path) == packing and data[:2] == start
    assert col.to_bytes("sig", packing) == data  # the same bytes every time
    back = ks.load(path)
    assert back.names == col.names and back.params() == col.params()
    with open(path, "rb") as f:  # a binary file object, read to its end, as the path
        assert ks.load(f) == back
    with open(path, "r", encoding="latin-1") as f, pytest.raises(TypeError, match="binary mode"):
        ks.load(f)
    assert [back.hashes(i).tolist() for i in range(4)] == [col.hashes(i).tolist() for i in range(4)]
    if packing == "zip":
        with zipfile.ZipFile(path) as z:
            members = z.namelist()
            doc = [json.loads(gzip.decompress(z.read(name)))[0] for name in members[:-1]]
            manifest = z.read(members[-1]).decode().splitlines()
        md5 = doc[0]["signatures"][0]["md5sum"]
        assert members == [f"signatures/{d['signatures'][0]['md5sum']}.sig.gz" for d in doc[:3]] + \
            [f"signatures/{md5}.sig.gz_0", "SOURMASH-MANIFEST.csv"]
        assert manifest[:2] == ["# SOURMASH-MANIFEST-VERSION: 1.0", ",".join(_sourmash._MANIFEST_COLUMNS)]
        assert manifest[2] == f"signatures/{md5}.sig.gz,{md5},{md5[:8]},21,DNA,300,0,300,False,,{col.names[0]}"
    else:
        doc = json.loads(gzip.decompress(data) if packing == "gzip" else data)
    assert [(d.get("name"), d["filename"], d["hash_function"]) for d in doc] == \
        [(None, name, "0.murmur64") for name in col.names]
    first = doc[0]["signatures"][0]
    assert (first["num"], first["ksize"], first["seed"], first["max_hash"], first["molecule"]) == \
        (300, 21, 42, 0, "DNA")
    # Another seed is written as it is (sourmash hashes with it as Mash does; the import takes
    # seed 42 only).
    other = json.loads(_ours(genome_files[:1], seed=7, num_hashes=5).to_bytes("sig"))
    assert other[0]["signatures"][0]["seed"] == 7


def _collection(**params):
    empty = np.zeros(0, dtype=np.uint64)
    return ks.Collection([], empty, np.zeros(1, dtype=np.uint64), empty, **params)


REFUSED_SAVES = {
    # id: (parameters, file name, format, error, message)
    "kavrine-hash": ({"k": 21, "num_hashes": 10, "seed": 42, "hash": "kavrine"}, "x.sig", "sig",
                     ValueError, r"sourmash signatures hold MurmurHash3 sketches, and these use "
                     r"hash='kavrine'"),
    "k-below-17": ({"k": 16, "num_hashes": 10, "seed": 42, "hash": "murmur3"}, "x.sig", "sig",
                   ValueError, r"k=16: sourmash keeps the full 64-bit hash .* only k >= 17"),
    "num-above-u32": ({"k": 21, "num_hashes": 1 << 32, "seed": 42, "hash": "murmur3"}, "x.sig",
                      "sig", ValueError, r"num_hashes=4294967296: sourmash's 'num' is at most"),
    "unknown-format": ({"k": 21, "num_hashes": 10, "seed": 42, "hash": "murmur3"}, "x.sig", "json",
                       ValueError, r"format must be one of 'ksk', 'msh', 'sig', got 'json'"),
    "format-not-str": ({"k": 21, "num_hashes": 10, "seed": 42, "hash": "murmur3"}, "x.sig", 1,
                       TypeError, "format must be a str, not int"),
}


@pytest.mark.parametrize("params,name,fmt,error,message", REFUSED_SAVES.values(),
                         ids=REFUSED_SAVES.keys())
def test_signatures_that_sourmash_would_misread_are_refused(tmp_path, params, name, fmt, error,
                                                             message):
    col = _collection(**params)
    with pytest.raises(error, match=message):
        col.save(tmp_path / name, format=fmt)
    assert os.listdir(tmp_path) == []  # nothing written, no temporary file left
    if name.endswith(".sig"):
        with pytest.raises(error, match=message):
            col.to_bytes(fmt)
    murmur3 = _collection(k=21, num_hashes=10, seed=42, hash="murmur3")
    with pytest.raises(ValueError, match="packing applies to format='sig' only"):
        murmur3.to_bytes("ksk", "gzip")
    with pytest.raises(ValueError, match="packing must be one of 'json', 'gzip', 'zip', got 'tar'"):
        murmur3.to_bytes("sig", "tar")


def _sourmash_run(*args, cwd):
    result = subprocess.run(["sourmash", *map(str, args)], cwd=cwd, capture_output=True,
                            check=True, timeout=300)
    return result.stdout.decode()


@pytest.mark.slow
@pytest.mark.skipif(shutil.which("sourmash") is None or UNDER_ASAN,
                    reason="sourmash is not installed (or AddressSanitizer is preloaded)")
def test_sourmash_reads_our_signatures_as_its_own(genome_files, tmp_path):
    import sourmash

    sourmash_sketch("-p", "k=21,num=1000", "-o", str(tmp_path / "theirs.sig"), *genome_files)
    _ours(genome_files).save(tmp_path / "ours.sig.gz", format="sig")
    theirs = list(sourmash.load_file_as_signatures(str(tmp_path / "theirs.sig")))
    ours = list(sourmash.load_file_as_signatures(str(tmp_path / "ours.sig.gz")))

    def described(sig):
        mh = sig.minhash
        return (str(sig), sig.filename, sig.md5sum(), mh.ksize, mh.num, mh.scaled, mh.seed,
                mh.moltype, sorted(mh.hashes))

    assert [described(s) for s in ours] == [described(s) for s in theirs]
    # compare and search give the same values on ours as on sourmash's own.
    for name in ("theirs.sig", "ours.sig.gz"):
        _sourmash_run("compare", "-q", name, "--csv", f"{name}.csv", cwd=tmp_path)
    assert (tmp_path / "ours.sig.gz.csv").read_text() == (tmp_path / "theirs.sig.csv").read_text()
    _ours(genome_files[:1]).save(tmp_path / "query.sig", format="sig")
    sourmash_sketch("-p", "k=21,num=1000", "-o", str(tmp_path / "their_query.sig"), genome_files[0])
    for query, db in (("query.sig", "ours.sig.gz"), ("their_query.sig", "theirs.sig")):
        _sourmash_run("search", "--threshold", "0", "-n", "0", query, db, "-o", f"{query}.csv",
                      cwd=tmp_path)

    def hits(name):
        with open(tmp_path / name, newline="") as f:
            return [(row["similarity"], row["md5"], row["name"], row["query_name"])
                    for row in csv.DictReader(f)]

    assert hits("query.sig.csv") == hits("their_query.sig.csv") and len(hits("query.sig.csv")) == 2


if __name__ == "__main__":
    print(json.dumps({"parse": child_parse}[sys.argv[1]](sys.argv[2])))
