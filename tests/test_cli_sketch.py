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
def test_pairs_on_a_local_cluster_equal_the_pairs_of_the_collection(genomes, tmp_path):
    pytest.importorskip("kavrine_sketch.distributed", reason="the Dask path is not in this build")
    pd = pytest.importorskip("pandas", reason="reading the Parquet files")
    folder, files = genomes
    ok(run("sketch", "-o", tmp_path / "g.ksk", *files, cwd=folder))
    result = run("pairs", tmp_path / "g.ksk", "--workers", "1", "--max-distance", "0.1", "-q",
                 "-o", tmp_path / "hits")
    ok(result)
    table = pd.read_parquet(tmp_path / "hits").sort_values(["query", "reference"])
    kept = ks.pairs(ks.load(tmp_path / "g.ksk"), max_distance=0.1)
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
