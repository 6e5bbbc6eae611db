"""kavrine_sketch against its peers: Mash's hashes (plain and with the read filter), sourmash's
signatures, and the kavrine module's own sketches under seed=None."""
import glob
import json
import random
import shutil
import subprocess
from collections import Counter

import numpy as np
import pytest

import kavrine
import kavrine_sketch as ks

from helpers import UNDER_ASAN, bounded_walk_jaccard

GENOMES = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz"))
needs_genomes = pytest.mark.skipif(not GENOMES, reason="ragout-examples is not installed")
# The peers run as subprocesses: under the preloaded AddressSanitizer runtime they would test
# themselves, not kavrine (whose own code the comparisons without peers still run under it).
needs_mash = pytest.mark.skipif(shutil.which("mash") is None or UNDER_ASAN,
                                reason="mash is not installed (or AddressSanitizer is preloaded)")


def mash_sketches(tmp_path, files, *args):
    out = tmp_path / "ref"
    subprocess.run(["mash", "sketch", "-o", str(out), *args, *map(str, files)], check=True,
                   capture_output=True)
    info = subprocess.run(["mash", "info", "-d", f"{out}.msh"], check=True, capture_output=True,
                          text=True).stdout
    return json.loads(info)["sketches"]


@pytest.mark.slow
@needs_genomes
@needs_mash
def test_murmur3_sketches_of_real_genomes_equal_mash(tmp_path):
    col = ks.sketch(GENOMES, k=21, num_hashes=1024, hash="murmur3")
    expected = mash_sketches(tmp_path, GENOMES, "-k", "21", "-s", "1024")
    assert len(col) == len(expected)
    for i, sketch in enumerate(expected):
        assert [int(h) for h in sketch["hashes"]] == col.hashes(i).tolist(), GENOMES[i]
        assert sketch["length"] == col.lengths[i]


def simulated_reads(rng, genome, count, length=100, error=0.01):
    reads = []
    for _ in range(count):
        at = rng.randrange(len(genome) - length)
        read = list(genome[at:at + length])
        for j in range(length):
            if rng.random() < error:
                read[j] = rng.choice("ACGT")
        reads.append("".join(read))
    return reads


@needs_mash
@pytest.mark.parametrize("k, min_count", [(21, 1), (21, 2), (21, 3), (15, 2)],
                         ids=["k21-m1", "k21-m2", "k21-m3", "k15-32bit-m2"])
def test_read_sketches_with_multiplicity_filter_equal_mash(tmp_path, k, min_count):
    rng = random.Random(5)
    genome = "".join(rng.choice("ACGT") for _ in range(20000))
    reads = simulated_reads(rng, genome, 3000)
    fastq = tmp_path / "reads.fq"
    fastq.write_text("".join(f"@r{i}\n{r}\n+\n{'I' * len(r)}\n" for i, r in enumerate(reads)))
    col = ks.sketch(str(fastq), k=k, num_hashes=1000, hash="murmur3", min_count=min_count)
    expected = mash_sketches(tmp_path, [fastq], "-r", "-m", str(min_count), "-k", str(k), "-s", "1000")
    assert col.hashes(0).tolist() == [int(h) for h in expected[0]["hashes"]]


@pytest.mark.slow
@needs_genomes
@pytest.mark.skipif(shutil.which("sourmash") is None or UNDER_ASAN,
                    reason="sourmash is not installed (or AddressSanitizer is preloaded)")
def test_sourmash_signatures_import_as_murmur3_collections(tmp_path):
    files = GENOMES[:3]
    sig = tmp_path / "g.sig.gz"
    subprocess.run(["sourmash", "sketch", "dna", "-p", "k=21,num=500", "-o", str(sig), *files],
                   check=True, capture_output=True)
    imported = ks.load(sig)
    ours = ks.sketch(files, k=21, num_hashes=500, hash="murmur3")
    assert imported.k == 21 and imported.hash == "murmur3" and imported.num_hashes == 500
    for i in range(len(files)):
        assert imported.hashes(i).tolist() == ours.hashes(i).tolist()
    # A zip of signatures, and scaled sketches cut to their smallest values.
    scaled = tmp_path / "scaled.zip"
    subprocess.run(["sourmash", "sketch", "dna", "-p", "k=21,scaled=100", "-o", str(scaled), *files],
                   check=True, capture_output=True)
    cut = ks.load_sourmash(scaled, num_hashes=500)
    assert [cut.hashes(i).tolist() for i in range(3)] == [ours.hashes(i).tolist() for i in range(3)]


def test_seed_none_sketches_are_those_of_the_matrix_functions():
    rng = random.Random(3)
    base = "".join(rng.choice("ACGT") for _ in range(3000))
    records = []
    for r in range(6):
        seq = list(base)
        for _ in range(r * 40):
            seq[rng.randrange(len(seq))] = rng.choice("ACGT")
        records.append(f">r{r}\n" + "".join(seq) + "\n")
    fasta = "".join(records).encode()
    col = ks.sketch(fasta, k=15, num_hashes=200, seed=None, per_record=True)
    matrix = kavrine.jaccard_matrix(fasta, k=15, num_hashes=200).to_numpy()
    for i in range(len(col)):
        for j in range(len(col)):
            if i != j:
                assert 1.0 - bounded_walk_jaccard(col.hashes(i), col.hashes(j)) == matrix[i, j]


def test_kmer_counts_behind_the_filter_match_a_plain_count():
    # min_count against a Counter of canonical k-mers, under the seeded hash: the kept values are
    # exactly the smallest hashes of the k-mers seen often enough.
    rng = random.Random(9)
    genome = "".join(rng.choice("ACGT") for _ in range(4000))
    reads = simulated_reads(rng, genome, 500, error=0.02)
    text = "".join(f">r{i}\n{r}\n" for i, r in enumerate(reads)).encode()
    comp = str.maketrans("ACGT", "TGCA")
    counts = Counter()
    for r in reads:
        for i in range(len(r) - 10):
            w = r[i:i + 11]
            counts[min(w, w.translate(comp)[::-1])] += 1
    all_kmers = ks.sketch(text, k=11, num_hashes=1 << 20)
    solid = ks.sketch(text, k=11, num_hashes=1 << 20, min_count=4)
    assert len(all_kmers.hashes(0)) == len(counts)
    assert len(solid.hashes(0)) == sum(1 for n in counts.values() if n >= 4)
    assert np.isin(solid.hashes(0), all_kmers.hashes(0)).all()


@pytest.mark.slow
@needs_genomes
@needs_mash
@pytest.mark.parametrize("k", [21, 13], ids=["k21", "k13-chance-matches"])
def test_mash_distances_pvalues_and_shared_counts_equal_mash_dist(tmp_path, k):
    col = ks.sketch(GENOMES, k=k, num_hashes=1024, hash="murmur3")
    subprocess.run(["mash", "sketch", "-k", str(k), "-s", "1024", "-o", str(tmp_path / "ref"), *GENOMES],
                   check=True, capture_output=True)
    out = subprocess.run(["mash", "dist", str(tmp_path / "ref.msh"), str(tmp_path / "ref.msh")],
                         check=True, capture_output=True, text=True).stdout
    index = {path: i for i, path in enumerate(GENOMES)}
    every = ks.pairs(col, col)
    dense = ks.distances(col)
    assert len(every) == len(GENOMES) ** 2
    at = {(int(q), int(r)): n for n, (q, r) in enumerate(zip(every.query, every.reference))}
    nontrivial = 0
    for line in out.splitlines():
        reference, query, distance, pvalue, shared = line.split("\t")
        i, j = index[query], index[reference]
        n = at[i, j]
        assert f"{every.distance[n]:.6g}" == f"{float(distance):.6g}", line
        assert f"{every.pvalue[n]:.6g}" == pvalue, line
        assert f"{every.shared[n]}/{every.total[n]}" == shared, line
        assert dense[i, j] == every.distance[n]
        nontrivial += 0 < float(pvalue) < 1
    if k == 13:
        assert nontrivial > 100  # chance matches between species: the p-value is really tested


def test_bounded_walk_estimators_equal_the_matrix_functions_bit_for_bit():
    rng = random.Random(6)
    base = "".join(rng.choice("ACGT") for _ in range(5000))
    text = "".join(f">m{i}\n" + "".join(c if rng.random() > 0.01 * i else rng.choice("ACGT") for c in base) + "\n"
                   for i in range(8)).encode()
    col = ks.sketch(text, k=16, num_hashes=300, seed=None, per_record=True)
    for estimator, function in (("bounded-walk-mash", kavrine.mash_matrix),
                                ("bounded-walk-jaccard", kavrine.jaccard_matrix)):
        expected = function(text, k=16, num_hashes=300).to_numpy()
        assert np.array_equal(ks.distances(col, estimator=estimator), expected), estimator


@pytest.mark.parametrize("estimator", ks.ESTIMATORS)
def test_one_collection_matrix_equals_the_collection_against_itself(estimator):
    # Containment is not symmetric: the one-collection matrix must not mirror its upper triangle.
    # Sketches of different sizes (records of 300 to 6,000 bases) make the two directions differ.
    rng = random.Random(9)
    base = "".join(rng.choice("ACGT") for _ in range(6000))
    text = "".join(f">r{i}\n" + base[:300 + 700 * i] + "\n" for i in range(9)).encode()
    col = ks.sketch(text, k=15, num_hashes=400, per_record=True)
    one, two = ks.distances(col, estimator=estimator), ks.distances(col, col, estimator=estimator)
    np.fill_diagonal(two, 0.0)
    assert np.array_equal(one, two)
    every = ks.pairs(col, col, estimator=estimator)
    off = every.query != every.reference
    assert np.array_equal(one[every.query[off], every.reference[off]], every.distance[off])
    if estimator == "containment":
        assert not np.array_equal(one, one.T)


def genome_sequence(path):
    import gzip
    with gzip.open(path, "rb") as f:
        return b"".join(line.strip() for line in f if not line.startswith(b">"))


@pytest.mark.slow
@needs_genomes
@needs_mash
def test_screen_equals_mash_screen_on_simulated_reads(tmp_path):
    import gzip
    refs = ks.sketch(GENOMES, k=21, num_hashes=1024, hash="murmur3")
    subprocess.run(["mash", "sketch", "-k", "21", "-s", "1024", "-o", str(tmp_path / "ref"), *GENOMES],
                   check=True, capture_output=True)
    rng = random.Random(1)
    reads = []
    # Three genomes at 1x, 0.5x and 0.2x coverage, and an unrelated random sequence.
    for path, coverage in zip((GENOMES[0], GENOMES[5], GENOMES[12]), (1.0, 0.5, 0.2)):
        seq = genome_sequence(path)
        for _ in range(int(len(seq) * coverage / 150)):
            at = rng.randrange(len(seq) - 150)
            reads.append(seq[at:at + 150])
    unrelated = bytes(rng.choice(b"ACGT") for _ in range(200000))
    for _ in range(1500):
        at = rng.randrange(len(unrelated) - 150)
        reads.append(unrelated[at:at + 150])
    rng.shuffle(reads)
    fastq = tmp_path / "reads.fq.gz"
    with gzip.open(fastq, "wb", compresslevel=1) as f:
        for i, r in enumerate(reads):
            f.write(b"@r%d\n%s\n+\n%s\n" % (i, r, b"I" * len(r)))
    result = ks.screen(refs, fastq)
    out = subprocess.run(["mash", "screen", str(tmp_path / "ref.msh"), str(fastq)], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    index = {path: i for i, path in enumerate(GENOMES)}
    row = {int(r): n for n, r in enumerate(result.reference)}
    assert len(out) == int((result.shared > 0).sum()) > 3
    for line in out:
        identity, shared, median, pvalue, name = line.split("\t")[:5]
        n = row[index[name]]
        assert f"{result.identity[n]:.6g}" == f"{float(identity):.6g}", line
        assert f"{result.shared[n]}/{result.total[n]}" == shared, line
        assert str(result.median_multiplicity[n]) == median, line
        assert f"{result.pvalue[n]:.6g}" == pvalue, line
    assert list(result.identity) == sorted(result.identity, reverse=True)
    assert {int(r) for r in result.reference[:3]} >= {0, 5}


@needs_mash
@needs_genomes
@pytest.mark.slow
def test_the_main_job_matches_mash_on_every_pair():
    # The README's main job: its own check against Mash's run must pass and say what it checked.
    import os
    import sys
    script = os.path.join(os.path.dirname(__file__), "..", "examples", "genomes.py")
    run = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    pairs = len(GENOMES) * (len(GENOMES) - 1)
    assert f"identical to Mash's printed digits: {pairs} of {pairs} pairs" in run.stdout
    assert "species separate cleanly" in run.stdout


def mixture_fastq(path, rng, parts, error=0.005, length=150):
    """Reads of `length` bases sampled from each (genome file, coverage) of `parts` with `error`
    substitutions per base, shuffled, written as FASTQ (gzip when the name ends in .gz)."""
    import gzip
    gen = np.random.default_rng(rng.randrange(2**32))
    reads = []
    for genome, coverage in parts:
        seq = np.frombuffer(genome_sequence(genome), dtype=np.uint8)
        starts = gen.integers(0, len(seq) - length, int(len(seq) * coverage / length))
        block = seq[starts[:, None] + np.arange(length)]
        wrong = gen.random(block.shape) < error
        block[wrong] = np.frombuffer(b"ACGT", dtype=np.uint8)[gen.integers(0, 4, int(wrong.sum()))]
        reads.extend(bytes(row) for row in block)
    rng.shuffle(reads)
    text = b"".join(b"@r%d\n%s\n+\n%s\n" % (i, r, b"I" * length) for i, r in enumerate(reads))
    if path.suffix == ".gz":
        text = gzip.compress(text, compresslevel=1)
    path.write_bytes(text)


def screen_copies(tmp_path, copies):
    """Copies of genomes under other names: (index, padding) gives a copy of GENOMES[index] with
    `padding` N bases after its last line (the same sketch, a longer genome)."""
    import gzip
    paths = []
    for n, (index, padding) in enumerate(copies):
        path = tmp_path / f"copy{n}_{index}.fa.gz"
        with gzip.open(GENOMES[index], "rb") as f:
            text = f.read().rstrip() + b"\n" + b"N" * padding + b"\n"
        path.write_bytes(gzip.compress(text, compresslevel=1))
        paths.append(str(path))
    return paths


# Each case: the genomes the reads come from with their coverage, the reads' file name, threads, and
# copies of genomes appended to the references. G27 (3) copied as reference 16: Mash visits 16 first
# among {3, 16}, so the copy takes every shared hash; O395 (15) copied as 17: 15 is visited first and
# keeps them; N315 (9) copied with padding as 18: the longer copy wins whatever the order.
SCREEN_CASES = [
    pytest.param([(0, 0.3), (9, 0.2)], "reads.fq", 1, [], id="two-genomes-plain-t1"),
    pytest.param([(12, 0.3), (7, 0.2), (2, 0.4)], "reads.fq.gz", 2, [], id="three-genomes-gzip-t2"),
    pytest.param([(3, 0.4), (15, 0.2), (9, 0.2)], "reads.fq.gz", 2, [(3, 0), (15, 0), (9, 5000)],
                 id="identical-references-tie-gzip-t2"),
]


@pytest.mark.slow
@needs_genomes
@needs_mash
@pytest.mark.parametrize("parts, reads, threads, copies", SCREEN_CASES)
def test_screen_and_winner_takes_all_equal_mash_screen(tmp_path, parts, reads, threads, copies):
    references = GENOMES + screen_copies(tmp_path, copies)
    refs = ks.sketch(references, k=21, num_hashes=1000, hash="murmur3")
    subprocess.run(["mash", "sketch", "-s", "1000", "-o", str(tmp_path / "ref"), *references],
                   check=True, capture_output=True)
    fastq = tmp_path / reads
    mixture_fastq(fastq, random.Random(len(parts) + len(copies)), [(GENOMES[i], c) for i, c in parts])
    index = {path: i for i, path in enumerate(references)}
    reported = {}
    for winner in (False, True):
        result = ks.screen(refs, fastq, threads=threads, winner_takes_all=winner)
        out = subprocess.run(["mash", "screen", "-p", str(threads), *(["-w"] if winner else []),
                              str(tmp_path / "ref.msh"), str(fastq)],
                             check=True, capture_output=True, text=True).stdout.splitlines()
        row = {int(r): n for n, r in enumerate(result.reference)}
        assert len(out) == int((result.shared > 0).sum()) >= len(parts), winner
        for line in out:
            identity, shared, median, pvalue, name = line.split("\t")[:5]
            n = row[index[name]]
            assert f"{result.identity[n]:.6g}" == identity, (winner, line)
            assert f"{result.shared[n]}/{result.total[n]}" == shared, (winner, line)
            assert str(result.median_multiplicity[n]) == median, (winner, line)
            assert f"{result.pvalue[n]:.6g}" == pvalue, (winner, line)
        assert list(result.identity) == sorted(result.identity, reverse=True)
        reported[winner] = {int(r) for r, s in zip(result.reference, result.shared) if s > 0}
    # Winner-takes-all reports a subset (each shared hash once) that holds every source of the
    # reads, and of two identical references one only: the longer one, else the one Mash visits
    # first (G27's copy, after G27 in the collection, shows the order is not the index order).
    assert reported[True] < reported[False]
    assert {i for i, _ in parts} - {i for i, _ in copies} <= reported[True]
    for n, (i, padding) in enumerate(copies):
        pair = {i, len(GENOMES) + n}
        assert pair <= reported[False] and len(pair & reported[True]) == 1
        if padding or i == 3:
            assert len(GENOMES) + n in reported[True]


@needs_mash
@pytest.mark.parametrize("k", [21, 15], ids=["k21", "k15-32bit"])
def test_winner_takes_all_ties_among_many_copies_follow_mash(tmp_path, k):
    # Four small genomes, each copied into the references 2, 3, 7 and 12 times at scattered
    # places: every hash the reads hold ties among all the copies of its genome, and Mash gives it
    # to the copy its set of holders visits first (sets grown past 8 and 16 slots included).
    rng = random.Random(12)
    genomes = ["".join(rng.choice("ACGT") for _ in range(8000)) for _ in range(4)]
    slots = [g for g, copies in enumerate((2, 3, 7, 12)) for _ in range(copies)]
    rng.shuffle(slots)
    paths = []
    for i, g in enumerate(slots):
        paths.append(tmp_path / f"ref{i}.fa")
        paths[-1].write_text(f">g{g}\n{genomes[g]}\n")
    reads = tmp_path / "reads.fa"
    reads.write_text("".join(f">r{n}\n{genomes[n % 4][at:at + 120]}\n"
                             for n, at in enumerate(rng.randrange(8000 - 120) for _ in range(1200))))
    refs = ks.sketch([str(p) for p in paths], k=k, num_hashes=300, hash="murmur3")
    subprocess.run(["mash", "sketch", "-k", str(k), "-s", "300", "-o", str(tmp_path / "ref"), *map(str, paths)],
                   check=True, capture_output=True)
    out = subprocess.run(["mash", "screen", "-w", str(tmp_path / "ref.msh"), str(reads)], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    result = ks.screen(refs, reads, winner_takes_all=True)
    ours = sorted((str(paths[int(r)]), f"{i:.6g}", f"{s}/{t}", str(m), f"{p:.6g}") for r, i, s, t, m, p in zip(
        result.reference, result.identity, result.shared, result.total, result.median_multiplicity,
        result.pvalue) if s > 0)
    theirs = sorted((f[4], *f[:4]) for f in (line.split("\t") for line in out))
    assert ours == theirs
    assert len(ours) == 4


def screen_fields(result):
    return [a.tolist() for a in (result.reference, result.identity, result.shared, result.total,
                                 result.median_multiplicity, result.pvalue)]


@pytest.mark.parametrize("refs, reads", [
    ([b">a\nACGTTGCAAGGCTTAACCGGTATATCGCGAATG\n", b">b\nTTTGGCGCCCAAGTATTGGCCGACCAAATCA\n"],
     b">r\nACACACACACACACACACACACAC\n"),
    ([b">a\nACGTTGCAAGGCTTAACCGGTATATCGCGAATG\n", b">b\nTTTGGCGCCCAAGTATTGGCCGACCAAATCA\n"],
     b">r\nACGTTGCAAGGCTTAACCGGTATTTTGGCGCCCAAGTATTG\n"),
    ([b">a\nACGTTGCAAGGCTTAACCGGTATATCGCGAATG\n"], b">r\nGCAAGGCTTAACCGGTATATC\n"),
], ids=["nothing-shared", "no-hash-in-two-references", "one-reference"])
def test_winner_takes_all_changes_nothing_without_hashes_held_twice(refs, reads):
    col = ks.sketch(refs, k=11, num_hashes=50, hash="murmur3")
    plain, winner = ks.screen(col, reads), ks.screen(col, reads, winner_takes_all=True)
    assert screen_fields(winner) == screen_fields(plain)
    assert winner.distinct_kmers == plain.distinct_kmers


def mash_dist_rows(tmp_path, reference_args, reference_files, query_args, query_files):
    """`mash dist ref.msh query.msh` as {(reference, query): (distance, p-value, shared)}, and
    the query sketches' lengths by name (`mash info -d`)."""
    subprocess.run(["mash", "sketch", "-o", str(tmp_path / "ref"), *reference_args, *map(str, reference_files)],
                   check=True, capture_output=True)
    subprocess.run(["mash", "sketch", "-o", str(tmp_path / "query"), *query_args, *map(str, query_files)],
                   check=True, capture_output=True)
    out = subprocess.run(["mash", "dist", str(tmp_path / "ref.msh"), str(tmp_path / "query.msh")],
                         check=True, capture_output=True, text=True).stdout
    info = subprocess.run(["mash", "info", "-d", str(tmp_path / "query.msh")], check=True,
                          capture_output=True, text=True).stdout
    lengths = {s["name"]: s["length"] for s in json.loads(info)["sketches"]}
    rows = {}
    for line in out.splitlines():
        reference, query, distance, pvalue, shared = line.split("\t")
        rows[reference, query] = (distance, pvalue, shared)
    return rows, lengths


@pytest.fixture(scope="module")
def reads_and_genomes(tmp_path_factory):
    """Two unrelated 150 kb genomes (FASTA) and 6x of 100 bp reads with 1% errors from the first
    (FASTQ)."""
    tmp = tmp_path_factory.mktemp("reads")
    rng = random.Random(21)
    genomes = []
    for name in ("a", "b"):
        seq = "".join(rng.choice("ACGT") for _ in range(150_000))
        path = tmp / f"{name}.fa"
        path.write_text(f">{name}\n{seq}\n")
        genomes.append((path, seq))
    reads = simulated_reads(rng, genomes[0][1], 9000)
    fastq = tmp / "reads.fq"
    fastq.write_text("".join(f"@r{i}\n{r}\n+\n{'I' * len(r)}\n" for i, r in enumerate(reads)))
    return [path for path, _ in genomes], fastq


@needs_mash
@pytest.mark.parametrize("k, mash_args, options", [
    (12, ["-r"], {}),
    (12, ["-m", "2"], dict(min_count=2)),
    (21, ["-m", "2"], dict(min_count=2)),
    (16, ["-r", "-g", "3000000"], dict(genome_size=3_000_000)),
    (14, ["-m", "3", "-g", "200000"], dict(min_count=3, genome_size=200_000)),
], ids=["k12-reads", "k12-m2", "k21-m2", "k16-genome-size", "k14-m3-genome-size"])
def test_read_sketches_against_genomes_equal_mash_dist(tmp_path, reads_and_genomes, k, mash_args, options):
    # Read sets store what Mash stores (the estimated or given genome size), so distances,
    # p-values and shared counts against genomes sketched without a filter equal `mash dist`'s;
    # Mash's default sketch size is murmur3's default here.
    genomes, fastq = reads_and_genomes
    reads = ks.sketch(str(fastq), k=k, hash="murmur3", **options)
    refs = ks.sketch([str(g) for g in genomes], k=k, hash="murmur3")
    assert reads.num_hashes == refs.num_hashes == 1000
    rows, lengths = mash_dist_rows(tmp_path, ["-k", str(k)], genomes, ["-k", str(k), *mash_args], [fastq])
    assert int(reads.lengths[0]) == lengths[str(fastq)]
    assert reads.min_counts.tolist() == [options.get("min_count", 1)]
    assert refs.min_counts.tolist() == [1, 1]
    pairs = ks.pairs(reads, refs)
    assert len(pairs) == 2
    nontrivial = 0
    for n in range(len(pairs)):
        distance, pvalue, shared = rows[str(genomes[int(pairs.reference[n])]), str(fastq)]
        assert f"{pairs.distance[n]:.6g}" == f"{float(distance):.6g}"
        assert f"{pairs.pvalue[n]:.6g}" == pvalue
        assert f"{pairs.shared[n]}/{pairs.total[n]}" == shared
        nontrivial += 0 < float(pvalue) < 1
    if k == 12:
        assert nontrivial >= 1  # chance matches with the unrelated genome: the length is tested


@needs_mash
@pytest.mark.parametrize("k", [21, 5], ids=["k21", "k5-every-record"])
def test_records_shorter_than_k_are_not_counted_as_mash(tmp_path, k):
    rng = random.Random(4)
    records = {"a": 6, "b": 20, "c": 400}
    text = "".join(f">{name}\n" + "".join(rng.choice("ACGT") for _ in range(n)) + "\n"
                   for name, n in records.items())
    path = tmp_path / "short_a.fa"
    path.write_text(text)
    col = ks.sketch(str(path), k=k, hash="murmur3")
    expected = mash_sketches(tmp_path, [path], "-k", str(k))
    assert int(col.lengths[0]) == expected[0]["length"] == sum(n for n in records.values() if n >= k)
    assert col.hashes(0).tolist() == [int(h) for h in expected[0]["hashes"]]


@pytest.mark.parametrize("hash_, expected", [("murmur3", 1000), ("kavrine", 1024)])
def test_default_sketch_size_is_mash_s_for_murmur3(hash_, expected):
    assert ks.SketchParams(hash=hash_).num_hashes == expected
    rng = random.Random(2)
    text = (">g\n" + "".join(rng.choice("ACGT") for _ in range(20000)) + "\n").encode()
    col = ks.sketch(text, hash=hash_)
    assert col.num_hashes == expected
    assert len(col.hashes(0)) == expected
