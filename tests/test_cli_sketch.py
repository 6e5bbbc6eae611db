"""The commands on sketch collections: sketch, info, paste, dist and tree from collections, search,
screen and pairs; Mash as the oracle wherever it computes the same thing (`--hash murmur3`)."""

import csv
import io
import json
import os
import random
import shutil
import subprocess
import sys
import warnings

import pytest

import kavrine_sketch as ks
from cli_helpers import COMMANDS, family, mutate, run, run_inline

from kavrine_cli import _progress

MASH = shutil.which("mash")
needs_mash = pytest.mark.skipif(MASH is None, reason="Mash is the oracle")


@pytest.fixture(scope="module")
def genomes(tmp_path_factory):
    """Five genome files of known relationships, and the folder they are in (paths relative to
    it are what the tests pass, as a user in that folder would)."""
    folder = tmp_path_factory.mktemp("family")
    family(folder)
    return folder, ["a1.fa", "a2.fa", "b1.fa", "b2.fa", "c.fa"]


def ok(result):
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    return result.stdout


def mash(*args, cwd):
    result = subprocess.run([MASH, *map(str, args)], cwd=cwd, capture_output=True, check=True, timeout=300)
    return result.stdout.decode()


# ---------------------------------------------------------------------------------------------
# sketch, info, paste


@needs_mash
def test_murmur3_collection_holds_mash_sketches(genomes, tmp_path):
    folder, files = genomes
    ok(run("sketch", "--hash", "murmur3", "-s", "400", "-k", "19", "-o", tmp_path / "g.ksk", *files, cwd=folder))
    mash("sketch", "-s", "400", "-k", "19", "-o", tmp_path / "g", *files, cwd=folder)
    dump = json.loads(mash("info", "-d", tmp_path / "g.msh", cwd=folder))
    col = ks.load(tmp_path / "g.ksk")
    assert col.names == [s["name"] for s in dump["sketches"]] == files
    assert [col.hashes(i).tolist() for i in range(len(col))] == [s["hashes"] for s in dump["sketches"]]
    assert col.lengths.tolist() == [s["length"] for s in dump["sketches"]]
    assert (col.k, col.num_hashes, col.seed, col.hash) == (19, 400, 42, "murmur3")


@needs_mash
def test_lists_and_folders_give_their_files_named_as_given(genomes, tmp_path):
    folder, files = genomes
    # Ours: blank lines, white space around a path and CRLF endings are forgiven.
    (tmp_path / "list.txt").write_bytes(b"a1.fa\n\n  b1.fa \r\nc.fa\n")
    (tmp_path / "mash.txt").write_text("a2.fa\na1.fa\nb1.fa\nc.fa\n")
    ok(run("sketch", "--hash", "murmur3", "-s", "400", "-o", tmp_path / "l.ksk", "a2.fa", "-l",
           tmp_path / "list.txt", cwd=folder))
    mash("sketch", "-s", "400", "-o", tmp_path / "l", "-l", tmp_path / "mash.txt", cwd=folder)
    dump = json.loads(mash("info", "-d", tmp_path / "l.msh", cwd=folder))
    listed = ks.load(tmp_path / "l.ksk")
    assert listed.names == [s["name"] for s in dump["sketches"]] == ["a2.fa", "a1.fa", "b1.fa", "c.fa"]
    assert [listed.hashes(i).tolist() for i in range(4)] == [s["hashes"] for s in dump["sketches"]]
    # A folder: its FASTA files, sorted, each named as the folder given joined with its name.
    (tmp_path / "list.txt").write_text(f"{folder.name}\n")
    ok(run("sketch", "--hash", "murmur3", "-s", "400", "-o", tmp_path / "f.ksk", "-l", tmp_path / "list.txt",
           cwd=folder.parent))
    whole = ks.load(tmp_path / "f.ksk")
    assert whole.names == [os.path.join(folder.name, name) for name in sorted(files)]
    assert [whole.hashes(i).tolist() for i in (1, 0, 2, 4)] == [listed.hashes(i).tolist() for i in range(4)]
    expected = ok(run("dist", *(os.path.join(folder.name, name) for name in sorted(files)), cwd=folder.parent))
    assert ok(run("dist", folder.name, cwd=folder.parent)) == expected
    # A list is an input: never overwritten by an output.
    result = run("sketch", "-l", tmp_path / "list.txt", "-o", tmp_path / "list.txt", cwd=folder.parent)
    assert result.returncode == 2 and b"refusing to overwrite an input" in result.stderr


LIST_ERRORS = {
    # id: (list content, or None for no list file, message)
    "binary": (b"KAVRSKCH\0\0", "not a list of paths, one a line (it is not text)"),
    "missing": (None, "cannot read: No such file or directory"),
    "empty": (b"\n \n", "the following arguments are required: INPUT (or -l LIST)"),
    "path-missing": (b"nowhere.fa\n", "nowhere.fa: cannot read: No such file or directory"),
}


@pytest.mark.parametrize("content, message", LIST_ERRORS.values(), ids=LIST_ERRORS.keys())
def test_bad_lists_are_one_line(tmp_path, content, message):
    if content is not None:
        (tmp_path / "list.txt").write_bytes(content)
    result = run("dist", "-l", "list.txt", cwd=tmp_path)
    assert result.returncode == 2 and result.stderr.count(b"\n") == 1
    assert result.stderr.startswith(b"kavrine dist: error: ") and message.encode() in result.stderr


def test_info_reports_parameters_and_sketches(genomes, tmp_path):
    folder, files = genomes
    ok(run("sketch", "--per-record", "--seed", "7", "-s", "300", "-o", tmp_path / "r.ksk", *files[:2], cwd=folder))
    col = ks.load(tmp_path / "r.ksk")
    doc = json.loads(ok(run("info", "--json", tmp_path / "r.ksk")))
    assert {k: doc[k] for k in ("k", "num_hashes", "seed", "hash", "min_count", "count")} == {
        "k": 21, "num_hashes": 300, "seed": 7, "hash": "kavrine", "min_count": 1, "count": 4}
    assert [s["name"] for s in doc["sketches"]] == ["a1_1", "a1_2", "a2_1", "a2_2"] == col.names
    assert [s["length"] for s in doc["sketches"]] == [30_000] * 4
    assert [s["hashes"] for s in doc["sketches"]] == [300] * 4
    text = ok(run("info", tmp_path / "r.ksk")).decode().split("\n")
    assert "# seed:       7" in text and "# k:          21" in text
    assert text[text.index("hashes\tlength\tname") + 1:] == ["300\t30000\ta1_1", "300\t30000\ta1_2",
                                                             "300\t30000\ta2_1", "300\t30000\ta2_2", ""]


def test_paste_of_parts_is_the_sketch_of_the_whole(genomes, tmp_path):
    folder, files = genomes
    ok(run("sketch", "-o", tmp_path / "first.ksk", *files[:2], cwd=folder))
    ok(run("sketch", "-o", tmp_path / "rest.ksk", *files[2:], cwd=folder))
    ok(run("sketch", "-o", tmp_path / "all.ksk", *files, cwd=folder))
    ok(run("paste", tmp_path / "pasted.ksk", tmp_path / "first.ksk", tmp_path / "rest.ksk"))
    assert (tmp_path / "pasted.ksk").read_bytes() == (tmp_path / "all.ksk").read_bytes()


@needs_mash
@pytest.mark.parametrize("k", [19, 14], ids=["k19-64bit", "k14-32bit"])
def test_msh_files_are_written_for_mash_and_read_from_mash(genomes, tmp_path, k):
    folder, files = genomes
    ok(run("sketch", "--hash", "murmur3", "-s", "400", "-k", k, "--format", "msh", "-o", tmp_path / "ours.msh",
           *files, cwd=folder))
    mash("sketch", "-s", "400", "-k", k, "-o", tmp_path / "theirs", *files, cwd=folder)
    ours, theirs = (json.loads(mash("info", "-d", tmp_path / f"{w}.msh", cwd=folder)) for w in ("ours", "theirs"))
    for sketch in ours["sketches"] + theirs["sketches"]:
        sketch.pop("comment")  # Mash's holds the first record's header; ours are empty
    assert ours == theirs
    assert (mash("dist", tmp_path / "ours.msh", tmp_path / "ours.msh", cwd=folder)
            == mash("dist", tmp_path / "theirs.msh", tmp_path / "theirs.msh", cwd=folder))
    # Mash's file is read wherever a collection is: info, paste (into either format), dist.
    doc = json.loads(ok(run("info", "--json", tmp_path / "theirs.msh")))
    assert {key: doc[key] for key in ("k", "num_hashes", "seed", "hash", "min_count", "count")} == {
        "k": k, "num_hashes": 400, "seed": 42, "hash": "murmur3", "min_count": 1, "count": len(files)}
    theirs_with_comments = json.loads(mash("info", "-d", tmp_path / "theirs.msh", cwd=folder))
    assert [(s["name"], s["length"], s["hashes"], s["comment"]) for s in doc["sketches"]] == [
        (s["name"], s["length"], len(s["hashes"]), s["comment"]) for s in theirs_with_comments["sketches"]]
    ok(run("sketch", "--hash", "murmur3", "-s", "400", "-k", k, "-o", tmp_path / "ours.ksk", *files, cwd=folder))
    ok(run("paste", tmp_path / "pasted.ksk", tmp_path / "theirs.msh"))
    pasted, sketched = ks.load(tmp_path / "pasted.ksk"), ks.load(tmp_path / "ours.ksk")
    assert pasted.comments == [s["comment"] for s in theirs_with_comments["sketches"]]
    assert (pasted.names, pasted.lengths.tolist(), pasted.offsets.tolist(), pasted.all_hashes.tolist(),
            pasted.params()) == (sketched.names, sketched.lengths.tolist(), sketched.offsets.tolist(),
                                 sketched.all_hashes.tolist(), sketched.params())
    ok(run("paste", "--format", "msh", tmp_path / "again.msh", tmp_path / "pasted.ksk"))
    assert mash("info", "-d", tmp_path / "again.msh", cwd=folder) == mash("info", "-d", tmp_path / "theirs.msh",
                                                                           cwd=folder)
    ok(run("paste", "--format", "msh", tmp_path / "pasted.msh", tmp_path / "ours.ksk"))
    assert (tmp_path / "pasted.msh").read_bytes() == (tmp_path / "ours.msh").read_bytes()
    assert ok(run("dist", tmp_path / "theirs.msh")) == ok(run("dist", tmp_path / "ours.ksk"))
    assert ok(run("dist", tmp_path / "theirs.msh")) == ok(run("dist", tmp_path / "pasted.ksk"))
    # Standard output, and standard input.
    assert ok(run("sketch", "--hash", "murmur3", "-s", "400", "-k", k, "--format", "msh", "-o", "-", *files,
                  cwd=folder)) == (tmp_path / "ours.msh").read_bytes()
    assert ok(run("info", "-", stdin=(tmp_path / "theirs.msh").read_bytes())) == ok(
        run("info", tmp_path / "pasted.ksk")).replace(str(tmp_path / "pasted.ksk").encode(), b"standard input")


def test_a_msh_name_without_format_msh_is_a_kavrine_collection_with_a_warning(genomes, tmp_path):
    folder, files = genomes
    result = run("sketch", "-o", tmp_path / "g.msh", *files[:2], cwd=folder)
    assert result.returncode == 0 and result.stdout == b""
    assert result.stderr.decode() == (f"kavrine sketch: warning: {tmp_path / 'g.msh'}: written as a kavrine "
                                      "collection (--format ksk), which mash cannot read; --format msh "
                                      "writes a Mash sketch file\n")
    assert (tmp_path / "g.msh").read_bytes().startswith(ks.COLLECTION_MAGIC)


# ---------------------------------------------------------------------------------------------
# dist and tree on collections


@pytest.mark.slow
def test_dist_and_tree_read_collections_and_files_alike(genomes, tmp_path):
    folder, files = genomes
    ok(run("sketch", "-k", "17", "--hash", "murmur3", "-o", tmp_path / "ab.ksk", *files[:4], cwd=folder))
    for command in ("dist", "tree"):
        from_files = ok(run(command, "-k", "17", "--hash", "murmur3", *files, cwd=folder))
        # The collection's parameters apply to the files given with it.
        mixed = ok(run(command, tmp_path / "ab.ksk", files[4], cwd=folder))
        assert mixed == from_files
    # --hash murmur3 without -s: Mash's default sketch size.
    assert mixed.startswith(b"[kavrine estimator=mash seed=42 hash=murmur3 k=17 num_hashes=1000]")


@needs_mash
def test_sparse_dist_lines_are_mash_dist_lines(genomes, tmp_path):
    folder, files = genomes
    ours = ok(run("dist", "--hash", "murmur3", "-s", "1000", "--max-distance", "1", *files, cwd=folder))
    mash("sketch", "-s", "1000", "-o", tmp_path / "g", *files, cwd=folder)
    theirs = mash("dist", tmp_path / "g.msh", tmp_path / "g.msh", cwd=folder)
    expected = {}
    for line in theirs.splitlines():
        ref, query, distance, pvalue, shared = line.split("\t")
        expected[ref, query] = (float(distance), float(pvalue), shared)
    lines = ours.decode().splitlines()
    assert len(lines) == 10  # every pair once
    for line in lines:
        ref, query, distance, pvalue, shared = line.split("\t")
        d, p, s = expected[ref, query]
        assert shared == s
        assert float(distance) == pytest.approx(d, rel=1e-5, abs=1e-9)
        assert float(pvalue) == pytest.approx(p, rel=1e-4, abs=1e-300)


def _read_pairs(fmt, payload):
    if fmt == "parquet":
        import pyarrow.parquet as pq

        # The table of Pairs.to_arrow: indices and names of both sides.
        table = pq.read_table(io.BytesIO(payload))
        assert table.schema.equals(ks.Pairs.arrow_schema())
        table = table.to_pydict()
        return list(zip(table["query_name"], table["reference_name"], table["distance"],
                        table["pvalue"], table["shared"], table["total"]))
    if fmt == "mash":
        rows = []
        for line in payload.decode().splitlines():
            ref, query, d, p, st = line.split("\t")
            shared, total = st.split("/")
            rows.append((query, ref, float(d), float(p), int(shared), int(total)))
        return rows
    rows = list(csv.reader(io.StringIO(payload.decode()), delimiter="\t" if fmt == "tsv" else ","))
    assert rows[0] == ["query", "reference", "distance", "pvalue", "shared", "total"]
    return [(q, r, float(d), float(p), int(s), int(t)) for q, r, d, p, s, t in rows[1:]]


@pytest.mark.parametrize("fmt", ["mash", "tsv", "csv", "parquet"])
@pytest.mark.parametrize("bound", [["--max-distance", "0.05"], ["--top", "2"], ["--max-pvalue", "1e-100"]],
                         ids=["max-distance", "top", "max-pvalue"])
def test_sparse_formats_hold_the_kept_pairs(genomes, tmp_path, fmt, bound):
    if fmt == "parquet":
        pytest.importorskip("pyarrow", reason="Parquet output needs pyarrow")
    folder, files = genomes
    ok(run("sketch", "-o", tmp_path / "g.ksk", *files, cwd=folder))
    result = run("dist", "--format", fmt, *bound, tmp_path / "g.ksk", "-o", tmp_path / "out")
    ok(result)
    col = ks.load(tmp_path / "g.ksk")
    options = {"--max-distance": ("max_distance", 0.05), "--top": ("top_k", 2),
               "--max-pvalue": ("max_pvalue", 1e-100)}[bound[0]]
    kept = ks.pairs(col, **{options[0]: options[1]})
    expected = [(col.names[q], col.names[r], d, p, s, t) for q, r, d, p, s, t in zip(
        kept.query.tolist(), kept.reference.tolist(), kept.distance.tolist(), kept.pvalue.tolist(),
        kept.shared.tolist(), kept.total.tolist())]
    assert expected, "the bound keeps no pair: the test would show nothing"
    assert _read_pairs(fmt, (tmp_path / "out").read_bytes()) == expected


def _signatures(col):
    """The sketches of `col` (murmur3, seed 42) as a sourmash signature file."""
    return json.dumps([{
        "class": "sourmash_signature", "hash_function": "0.murmur64", "name": name,
        "signatures": [{"num": col.num_hashes, "ksize": col.k, "seed": 42, "max_hash": 0,
                        "mins": col.hashes(i).tolist(), "molecule": "DNA"}]}
        for i, name in enumerate(col.names)]).encode()


@pytest.mark.parametrize("packing, via_stdin", [("json", False), ("gzip", False), ("gzip", True)],
                         ids=["json", "sig-gz", "sig-gz-on-stdin"])
def test_sourmash_signatures_are_read_as_collections(genomes, tmp_path, packing, via_stdin):
    import gzip

    folder, files = genomes
    ok(run("sketch", "--hash", "murmur3", "-s", "200", "-o", tmp_path / "g.ksk", *files, cwd=folder))
    data = _signatures(ks.load(tmp_path / "g.ksk"))
    (tmp_path / "g.sig").write_bytes(gzip.compress(data) if packing == "gzip" else data)
    expected = ok(run("dist", tmp_path / "g.ksk"))
    if via_stdin:
        got = ok(run("dist", "-", stdin=(tmp_path / "g.sig").read_bytes()))
    else:
        got = ok(run("dist", tmp_path / "g.sig"))
    assert got == expected and len(got.splitlines()) == len(files) + 1


SIGNATURE_READERS = {
    # command: its arguments around the signatures (SIG) and the genome files (FILES)
    "tree": ["SIG"],
    "search": ["FILES", "SIG"],
    "screen": ["SIG", "FILES"],
    "info": ["SIG"],
}


@pytest.mark.parametrize("packing", ["sig.gz", "zip"])
@pytest.mark.parametrize("command", SIGNATURE_READERS)
def test_every_command_reads_signatures_as_the_collection(genomes, tmp_path, command, packing):
    import gzip
    import zipfile

    folder, files = genomes
    ok(run("sketch", "--hash", "murmur3", "-s", "200", "-o", tmp_path / "g.ksk", *files, cwd=folder))
    data = _signatures(ks.load(tmp_path / "g.ksk"))
    sig = tmp_path / f"g.{packing}"
    if packing == "zip":
        with zipfile.ZipFile(sig, "w") as z:
            z.writestr("signatures/g.sig.gz", gzip.compress(data))
    else:
        sig.write_bytes(gzip.compress(data))

    def argv(saved):
        return [item for arg in SIGNATURE_READERS[command]
                for item in (files if arg == "FILES" else [saved])]

    expected = ok(run(command, *argv(tmp_path / "g.ksk"), cwd=folder)).decode()
    result = run(command, *argv(sig), cwd=folder)
    got = result.stdout.decode()
    # Signatures hold no sequence length: info shows 0, and a command that gives p-values takes
    # the genome size estimated from the sketch, and says so in one line.
    warned = result.stderr.decode().splitlines()
    assert result.returncode == 0 and len(warned) <= 1, result.stderr
    assert all("5 sketches without a sequence length" in line and "estimated from the sketch" in line
               for line in warned)
    if command == "info":  # its first line names the file
        expected = expected.split("\n", 1)[1].replace("\t60000\t", "\t0\t")
        got = got.split("\n", 1)[1]
    if command == "search":
        expected, got = ([line.split("\t")[:3] + line.split("\t")[4:] for line in text.splitlines()]
                         for text in (expected, got))
    assert got == expected and all(name in str(got) for name in files)


@pytest.mark.slow
@pytest.mark.skipif(shutil.which("sourmash") is None, reason="sourmash is the oracle")
def test_sketch_writes_signatures_that_sourmash_compares_as_its_own(genomes, tmp_path):
    import gzip
    import zipfile

    folder, files = genomes
    for name in ("ours.sig", "ours.sig.gz", "ours.zip"):
        ok(run("sketch", "--hash", "murmur3", "-s", "1000", "--format", "sig", "-o", tmp_path / name,
               *files, cwd=folder))
    subprocess.run(["sourmash", "sketch", "dna", "-p", "k=21,num=1000", "-o", tmp_path / "theirs.sig", *files],
                   cwd=folder, check=True, capture_output=True)
    subprocess.run(["sourmash", "sketch", "dna", "-p", "k=21,num=1000", "-o", tmp_path / "theirs.zip", *files],
                   cwd=folder, check=True, capture_output=True)
    # The very bytes sourmash writes (sourmash 4.9), and in a zip the same members and manifest.
    theirs = (tmp_path / "theirs.sig").read_bytes()
    assert (tmp_path / "ours.sig").read_bytes() == gzip.decompress((tmp_path / "ours.sig.gz").read_bytes()) == theirs

    def members(path):
        with zipfile.ZipFile(path) as z:
            return [(name, gzip.decompress(z.read(name)) if name.endswith(".gz") else z.read(name))
                    for name in z.namelist()]

    assert members(tmp_path / "ours.zip") == members(tmp_path / "theirs.zip")
    for name in ("ours.sig.gz", "theirs.sig"):
        subprocess.run(["sourmash", "compare", "-q", name, "--csv", f"{name}.csv"], cwd=tmp_path,
                       check=True, capture_output=True)
    assert (tmp_path / "ours.sig.gz.csv").read_text() == (tmp_path / "theirs.sig.csv").read_text()
    assert ok(run("dist", tmp_path / "ours.sig.gz", cwd=folder)) == \
        ok(run("dist", "--hash", "murmur3", "-s", "1000", *files, cwd=folder))


# ---------------------------------------------------------------------------------------------
# search and screen


@needs_mash
def test_search_gives_the_nearest_sketches_of_each_query(genomes, tmp_path):
    folder, files = genomes
    ok(run("sketch", "--hash", "murmur3", "-s", "1000", "-o", tmp_path / "refs.ksk", *files[1:], cwd=folder))
    rng = random.Random(9)
    a1 = b"".join(line for line in (folder / "a1.fa").read_bytes().split(b"\n") if not line.startswith(b">"))
    query = mutate(rng, a1[:40_000], 0.01)
    (tmp_path / "q.fa").write_bytes(b">q\n" + query + b"\n")
    out = ok(run("search", "--top", "3", tmp_path / "q.fa", tmp_path / "refs.ksk")).decode()
    mash("sketch", "-s", "1000", "-o", tmp_path / "refs", *files[1:], cwd=folder)
    theirs = sorted((float(line.split("\t")[2]), line.split("\t")[0])
                    for line in mash("dist", tmp_path / "refs.msh", tmp_path / "q.fa", cwd=folder).splitlines())
    hits = [line.split("\t") for line in out.splitlines()]
    assert [h[0] for h in hits] == [name for _, name in theirs[:3]]
    assert hits[0][0] == "a2.fa"  # a1's sister is the nearest
    assert [float(h[2]) for h in hits] == pytest.approx([d for d, _ in theirs[:3]], rel=1e-5)


@pytest.mark.slow
@needs_mash
def test_screen_reports_what_mash_screen_reports(genomes, tmp_path):
    folder, files = genomes
    rng = random.Random(10)
    genome = (folder / "b1.fa").read_bytes()
    seq = b"".join(line for line in genome.split(b"\n") if not line.startswith(b">"))
    reads = [seq[i:i + 150] for i in (rng.randrange(len(seq) - 150) for _ in range(2400))]
    (tmp_path / "reads.fq").write_bytes(b"".join(b"@r%d\n%s\n+\n%s\n" % (i, r, b"I" * 150)
                                                 for i, r in enumerate(reads)))
    ok(run("sketch", "--hash", "murmur3", "-s", "1000", "-o", tmp_path / "refs.ksk", *files, cwd=folder))
    mash("sketch", "-s", "1000", "-o", tmp_path / "refs", *files, cwd=folder)
    ours = ok(run("screen", tmp_path / "refs.ksk", tmp_path / "reads.fq")).decode().splitlines()
    theirs = mash("screen", tmp_path / "refs.msh", tmp_path / "reads.fq", cwd=folder).splitlines()
    expected = {f[4]: f[:4] for f in (line.split("\t") for line in theirs)}
    got = {f[4]: f[:4] for f in (line.split("\t") for line in ours)}
    assert set(got) == set(expected) and "b1.fa" in got
    for name, (identity, shared, median, pvalue) in got.items():
        assert shared == expected[name][1] and median == expected[name][2]
        assert float(identity) == pytest.approx(float(expected[name][0]), rel=1e-5)
        assert float(pvalue) == pytest.approx(float(expected[name][3]), rel=1e-4, abs=1e-300)
    identities = [float(line.split("\t")[0]) for line in ours]
    assert identities == sorted(identities, reverse=True) and ours[0].endswith("\tb1.fa")
    # -1 reports every reference, identity 0 included; a high floor only the best.
    every = ok(run("screen", "--min-identity", "-1", tmp_path / "refs.ksk", tmp_path / "reads.fq"))
    assert len(every.splitlines()) == 5
    best = ok(run("screen", "--min-identity", "0.99", tmp_path / "refs.ksk", tmp_path / "reads.fq")).decode()
    assert [line.split("\t")[4] for line in best.splitlines()] == ["b1.fa"]


@pytest.mark.slow
@needs_mash
def test_screen_winner_takes_all_reports_what_mash_screen_w_reports(genomes, tmp_path):
    folder, files = genomes
    rng = random.Random(11)
    reads = []
    for name, count in (("a1.fa", 1500), ("b1.fa", 800)):
        seq = b"".join(line for line in (folder / name).read_bytes().split(b"\n") if not line.startswith(b">"))
        reads += [mutate(rng, seq[i:i + 150], 0.005) for i in (rng.randrange(len(seq) - 150) for _ in range(count))]
    rng.shuffle(reads)
    (tmp_path / "reads.fq").write_bytes(b"".join(b"@r%d\n%s\n+\n%s\n" % (i, r, b"I" * 150)
                                                 for i, r in enumerate(reads)))
    # b1 again under another name: the two tie, and one of them only keeps the shared hashes.
    (tmp_path / "b1_copy.fa").write_bytes((folder / "b1.fa").read_bytes())
    references = [*files, tmp_path / "b1_copy.fa"]
    ok(run("sketch", "--hash", "murmur3", "-s", "1000", "-o", tmp_path / "refs.ksk", *references, cwd=folder))
    mash("sketch", "-s", "1000", "-o", tmp_path / "refs", *references, cwd=folder)
    for threads in ("1", "2"):
        reads = tmp_path / "reads.fq"
        ours = ok(run("screen", "-w", "--threads", threads, tmp_path / "refs.ksk", reads)).decode().splitlines()
        theirs = mash("screen", "-w", "-p", threads, tmp_path / "refs.msh", reads, cwd=folder).splitlines()
        expected = {f[4]: f[:4] for f in (line.split("\t") for line in theirs)}
        got = {f[4]: f[:4] for f in (line.split("\t") for line in ours)}
        assert set(got) == set(expected) and "a1.fa" in got and "a2.fa" not in got
        assert len(set(got) & {"b1.fa", str(tmp_path / "b1_copy.fa")}) == 1
        for name, (identity, shared, median, pvalue) in got.items():
            assert (f"{float(identity):.6g}", shared, median, f"{float(pvalue):.6g}") == tuple(expected[name])
        identities = [float(line.split("\t")[0]) for line in ours]
        assert identities == sorted(identities, reverse=True)
    # Without -w, a2 and both copies of b1 are reported too, each with its hashes in common.
    plain = ok(run("screen", tmp_path / "refs.ksk", tmp_path / "reads.fq")).decode()
    assert {"a2.fa", "b1.fa", str(tmp_path / "b1_copy.fa")} <= {line.split("\t")[4] for line in plain.splitlines()}


# ---------------------------------------------------------------------------------------------
# pairs (the Dask path)


def test_pairs_without_the_dask_path_is_one_line(genomes, tmp_path, capsysbinary, monkeypatch):
    folder, files = genomes
    ok(run("sketch", "-o", tmp_path / "g.ksk", *files, cwd=folder))
    monkeypatch.setitem(sys.modules, "kavrine_sketch.distributed", None)  # as if not installed
    status, out, err = run_inline(["pairs", tmp_path / "g.ksk", "--workers", "1", "-o", tmp_path / "hits"],
                                  capsysbinary)
    assert (status, out) == (2, b"")
    assert err.startswith(b"kavrine pairs: error: the Dask path is not available: kavrine_sketch.distributed "
                          b"cannot be imported (") and err.count(b"\n") == 1
    assert sorted(os.listdir(tmp_path)) == ["g.ksk"]


@pytest.mark.slow
@pytest.mark.parametrize("saved", ["g.ksk", "g.sig"])
def test_pairs_on_a_local_cluster_equal_the_pairs_of_the_collection(genomes, tmp_path, saved):
    pytest.importorskip("kavrine_sketch.distributed", reason="the Dask path is not in this build")
    pd = pytest.importorskip("pandas", reason="reading the Parquet files")
    folder, files = genomes
    # A collection, or sourmash signatures: the workers read either by its path.
    options = ["--hash", "murmur3", "--format", "sig"] if saved.endswith(".sig") else []
    ok(run("sketch", *options, "-o", tmp_path / saved, *files, cwd=folder))
    result = run("pairs", tmp_path / saved, "--workers", "1", "--max-distance", "0.1", "-q",
                 "-o", tmp_path / "hits")
    # Signatures hold no lengths: said once by the client, not by each worker.
    expected = (b"kavrine pairs: warning: 5 sketches without a sequence length ('a1.fa', 'a2.fa', "
                b"'b1.fa', ...): their p-values use the genome size estimated from the sketch, as "
                b"Mash does for reads\n") if saved.endswith(".sig") else b""
    assert (result.returncode, result.stderr) == (0, expected), result.stderr
    table = pd.read_parquet(tmp_path / "hits").sort_values(["query", "reference"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ks.SketchWarning)  # the same as the command's
        kept = ks.pairs(ks.load(tmp_path / saved), max_distance=0.1)
    assert len(kept) > 0
    assert table["query"].tolist() == kept.query.tolist()
    assert table["reference"].tolist() == kept.reference.tolist()
    assert table["distance"].tolist() == kept.distance.tolist()


# ---------------------------------------------------------------------------------------------
# Progress


class _Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_follows_the_sketching(genomes, capsysbinary, monkeypatch, tmp_path):
    folder, files = genomes
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(_progress, "DELAY", 0.0)
    monkeypatch.setattr(_progress, "INTERVAL", 0.0)
    status, _, _ = run_inline(["sketch", "-o", tmp_path / "g.ksk", *[folder / f for f in files]], capsysbinary)
    assert status == 0
    shown = terminal.getvalue()
    assert "reading 5/5 files: 0.3 MB" in shown
    assert shown.endswith("read 5 files, 0.3 MB; 5 sketches in " + shown.rsplit(" in ", 1)[1])
    assert shown.endswith(" s\n")


# ---------------------------------------------------------------------------------------------
# Help and Newick readers


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_help_ends_with_examples(capsysbinary, command):
    status, out, _ = run_inline([command, "--help"], capsysbinary)
    assert status == 0
    text = out.decode()
    assert text.startswith(f"usage: kavrine {command}")
    examples = text.split("\nexample", 1)[1].split("\n")[1:]
    assert examples and all(f"kavrine {command} " in line for line in examples if line)


@pytest.mark.slow
@pytest.mark.parametrize("reader", ["Bio.Phylo", "skbio"])
def test_newick_readers_read_the_tree_with_its_comment(genomes, reader):
    folder, files = genomes
    text = ok(run("tree", *files, cwd=folder)).decode()
    assert text.startswith("[kavrine estimator=mash seed=42 hash=kavrine k=21 num_hashes=1024](")
    if reader == "Bio.Phylo":
        phylo = pytest.importorskip("Bio.Phylo", reason="Biopython reads Newick")
        tree = phylo.read(io.StringIO(text), "newick")
        leaves = {leaf.name: tree.distance(leaf) for leaf in tree.get_terminals()}
    else:
        skbio = pytest.importorskip("skbio", reason="scikit-bio reads Newick")
        tree = skbio.TreeNode.read(io.StringIO(text))
        leaves = {tip.name: tip.accumulate_to_ancestor(tree) for tip in tree.tips()}
    assert set(leaves) == set(files)
    # An ultrametric tree: every leaf as deep as the others, half the largest merge distance.
    depth = max(leaves.values())
    assert all(v == pytest.approx(depth, rel=1e-9) for v in leaves.values()) and 0 < depth <= 0.5


# ---------------------------------------------------------------------------------------------
# read sets beside genomes: -m, -g, what info shows, sketches without a length


@pytest.fixture(scope="module")
def reads(genomes):
    """reads.fq: 150 bp reads at 8x of b1 with 1 % errors, in the genomes' folder."""
    folder, _ = genomes
    rng = random.Random(11)
    seq = b"".join(line for line in (folder / "b1.fa").read_bytes().split(b"\n") if not line.startswith(b">"))
    reads = [mutate(rng, seq[at:at + 150], 0.01) for at in (rng.randrange(len(seq) - 150) for _ in range(3200))]
    (folder / "reads.fq").write_bytes(b"".join(b"@r%d\n%s\n+\n%s\n" % (i, r, b"I" * 150)
                                               for i, r in enumerate(reads)))
    return "reads.fq"


@needs_mash
@pytest.mark.parametrize("options, mash_options", [
    (["-m", "2"], ["-m", "2"]),
    (["-m", "2", "-g", "61000"], ["-m", "2", "-g", "61000"]),
    ([], ["-r"]),
], ids=["m2", "m2-genome-size", "reads"])
def test_dist_and_search_filter_reads_only_as_mash_dist(genomes, reads, tmp_path, options, mash_options):
    # -m applies to the FASTQ input only: the genomes keep every k-mer, as Mash's genome sketches,
    # and the read set's length is Mash's; --hash murmur3 alone gives Mash's sketch size.
    folder, files = genomes
    mash("sketch", "-k", "13", "-o", tmp_path / "g", *files, cwd=folder)
    mash("sketch", "-k", "13", *mash_options, "-o", tmp_path / "r", reads, cwd=folder)
    theirs = {}
    for line in mash("dist", tmp_path / "g.msh", tmp_path / "r.msh", cwd=folder).splitlines():
        ref, query, distance, pvalue, shared = line.split("\t")
        theirs[ref] = (float(distance), float(pvalue), shared)
    assert theirs["b1.fa"][2] != theirs["c.fa"][2]
    ok(run("sketch", "--hash", "murmur3", "-k", "13", "-o", tmp_path / "g.ksk", *files, cwd=folder))
    dist = ok(run("dist", "--hash", "murmur3", "-k", "13", *options, "--max-distance", "1", reads,
                  *files, cwd=folder)).decode().splitlines()
    search = ok(run("search", *options, "--top", "5", reads, tmp_path / "g.ksk", cwd=folder)).decode().splitlines()
    rows = [line.split("\t") for line in dist if reads in line.split("\t")[:2]]
    assert len(rows) == len(search) == 5
    for ref, query, distance, pvalue, shared in rows + [line.split("\t") for line in search]:
        genome = ref if query == reads else query
        d, p, s = theirs[genome]
        assert shared == s, genome
        assert float(distance) == pytest.approx(d, rel=1e-5, abs=1e-9)
        assert float(pvalue) == pytest.approx(p, rel=1e-4, abs=1e-300)


def test_info_shows_the_min_count_of_each_sketch_of_a_mixed_collection(genomes, reads, tmp_path):
    folder, files = genomes
    ok(run("sketch", "-m", "2", "-o", tmp_path / "r.ksk", reads, cwd=folder))
    ok(run("sketch", "-o", tmp_path / "g.ksk", *files[:2], cwd=folder))
    ok(run("paste", tmp_path / "both.ksk", tmp_path / "r.ksk", tmp_path / "g.ksk"))
    both = ks.load(tmp_path / "both.ksk")
    assert both.min_counts.tolist() == [2, 1, 1]
    text = ok(run("info", tmp_path / "both.ksk")).decode()
    assert "# min_count:  1 to 2, per sketch\n" in text
    lengths = both.lengths.tolist()
    assert text.endswith(f"hashes\tlength\tmin_count\tname\n1024\t{lengths[0]}\t2\treads.fq\n"
                         f"1024\t{lengths[1]}\t1\ta1.fa\n1024\t{lengths[2]}\t1\ta2.fa\n")
    doc = json.loads(ok(run("info", "--json", tmp_path / "both.ksk")))
    assert doc["min_count"] == 2
    assert [(s["name"], s["min_count"]) for s in doc["sketches"]] == [("reads.fq", 2), ("a1.fa", 1), ("a2.fa", 1)]


def test_a_pvalue_bound_keeps_sketches_without_a_length_and_says_so_once(genomes, tmp_path):
    folder, files = genomes
    col = ks.sketch([str(folder / f) for f in files], k=15, num_hashes=500)
    # As imported sketches may come: without lengths.
    imported = ks.Collection(col.names, [0] * len(col), col.offsets, col.all_hashes, k=15,
                             num_hashes=500, seed=42, hash="kavrine")
    imported.save(tmp_path / "imported.ksk")
    result = run("dist", "--max-pvalue", "1e-10", tmp_path / "imported.ksk")
    assert result.returncode == 0
    assert result.stderr.decode() == (
        "kavrine dist: warning: 5 sketches without a sequence length ('a1', 'a2', 'b1', ...): their "
        "p-values use the genome size estimated from the sketch, as Mash does for reads\n")
    rows = result.stdout.decode().splitlines()
    assert len(rows) >= 2  # the close pairs at least, never silently none
    assert all(float(row.split("\t")[3]) <= 1e-10 for row in rows)


@needs_mash
@pytest.mark.parametrize("options", [["-r"], ["-g", "70000"], ["-m", "2"]], ids=["reads", "genome-size", "m2"])
def test_sketch_makes_every_input_a_read_set_as_mash_sketch(genomes, reads, tmp_path, options):
    # In `sketch`, -r, -g and -m make FASTA inputs read sets too (FASTA reads), as in Mash.
    folder, _ = genomes
    lines = (folder / reads).read_bytes().split(b"\n")
    (tmp_path / "reads.fa").write_bytes(b"".join(b">%s\n%s\n" % (h[1:], s) for h, s in zip(lines[::4], lines[1::4])))
    ok(run("sketch", "--hash", "murmur3", *options, "-o", tmp_path / "r.ksk", "reads.fa", cwd=tmp_path))
    mash("sketch", *options, "-o", tmp_path / "r", "reads.fa", cwd=tmp_path)
    dump = json.loads(mash("info", "-d", tmp_path / "r.msh", cwd=tmp_path))["sketches"]
    col = ks.load(tmp_path / "r.ksk")
    assert col.lengths.tolist() == [s["length"] for s in dump]
    assert [col.hashes(0).tolist()] == [s["hashes"] for s in dump]
