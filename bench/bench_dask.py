"""All pairs on Dask against one process, and the figures behind the sizing table of
docs/distributed.md.

One run, one command:  PYTHONPATH=build python bench/bench_dask.py
(or with kavrine[dask] installed). The collection goes to bench/data/ and is reused.

1. Overhead: all pairs of 20,000 sketches (k=21, num_hashes 1024) within Mash distance 0.05,
   two ways, back to back in the same run:
   - one process: `ks.load` of the saved collection, `ks.pairs(col, max_distance=0.05,
     threads=2)` (both cores), the hits turned into the same Arrow table and written as one zstd
     Parquet file by the same writer as the Dask tasks (temporary file, fsync, rename);
   - Dask: `pairs_on_dask(client, path, out=..., max_distance=0.05, block=...)` on a LocalCluster
     of 2 worker processes x 1 thread: describing the file, preparing the folder, every block task
     (load, compare, table, zstd Parquet, fsync, rename), the clean-up. The workers' loaded
     collections are dropped before each run, so each run loads the file as the one process does;
     the cluster's start-up is printed, not counted. The cluster is made with
     `kavrine_sketch.distributed.DASK_SETTINGS` (Dask's stack sampling and polling slowed down);
     what an idle cluster costs with and without them is printed first.
   The rows of the Dask files, sorted, are checked equal to the one process's hits. Target: Dask
   wall time <= 1.3x the one process's.
2. Figures: pairs per CPU second on one core (the compiled code alone: `pairs(threads=1)` on the
   first --rate-sketches sketches; and the whole Dask run: pairs / CPU seconds of client,
   scheduler, workers and nannies), Parquet bytes per hit (zstd as written; snappy for
   comparison), the hit rate (hits / pairs).
3. Sizing: for 100,000, 1,000,000 and 10,000,000 genomes at max_distance 0.05, pairs =
   n (n - 1) / 2, core-hours = pairs / (the Dask run's pairs per CPU second) / 3600, output =
   hit rate x pairs x bytes per hit. The hit rate is this data's; docs/distributed.md says how to
   rescale it.

The data: sequences, sketched with `ks.sketch(..., per_record=True)`. A "species" is a 10 kbp
window at a random place of one of the ragout-examples genomes (real sequence; two windows are
unrelated); species sizes follow Zipf's law with exponent 2 (many singletons, a few species with
hundreds of genomes, capped at 2% of the collection), and each genome of a species is its window
with point substitutions at a rate drawn uniformly from 0 to 3%, so two genomes of a species lie at
Mash distance about the sum of their rates (0 to 0.06: most within 0.05) and genomes of different
species at 1. Comparing two sketches costs the same whatever the genome length (a walk over two
sorted lists of 1024 hashes), so 10 kbp stands in for whole genomes and keeps the build short
(seconds). Without the ragout-examples package, random windows are used instead.

Wall times are noisy on a shared machine: the load average is printed before and after each side.
"""
import argparse
import glob
import gzip
import os
import resource
import shutil
import sys
import tempfile
import time

import numpy as np

import kavrine_sketch as ks

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
RAGOUT = "/usr/share/doc/ragout/examples/*/references/*.fasta.gz"
NUM_HASHES = 1024
WINDOW = 10_000
CODES = np.full(256, 255, dtype=np.uint8)
for _i, _b in enumerate(b"ACGT"):
    CODES[_b] = CODES[_b + 32] = _i


def genome_codes(rng):
    """The ragout-examples reference genomes as base codes 0-3 (other letters dropped), one
    array per genome; a random 5 Mbp if they are not installed."""
    genomes = []
    for path in sorted(glob.glob(RAGOUT)):
        with gzip.open(path, "rb") as f:
            text = b"".join(line.rstrip() for line in f if not line.startswith(b">"))
        codes = CODES[np.frombuffer(text, dtype=np.uint8)]
        genomes.append(codes[codes < 4])
    return genomes or [rng.integers(0, 4, 5_000_000, dtype=np.uint8)]


def species_sizes(rng, n):
    """Heavy-tailed species sizes (Zipf's law, exponent 2, at most 2% of n) adding up to n."""
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(min(rng.zipf(2.0), max(1, n // 50))))
    sizes[-1] -= sum(sizes) - n
    return [s for s in sizes if s > 0]


def related_fasta(n, seed):
    rng = np.random.default_rng(seed)
    genomes = genome_codes(rng)
    letters = np.frombuffer(b"ACGT", dtype=np.uint8)
    records = []
    for size in species_sizes(rng, n):
        g = genomes[rng.integers(len(genomes))]
        start = int(rng.integers(0, len(g) - WINDOW))
        window = g[start:start + WINDOW]
        for _ in range(size):
            seq = window.copy()
            changed = np.flatnonzero(rng.random(WINDOW) < rng.uniform(0.0, 0.03))
            seq[changed] = (seq[changed] + rng.integers(1, 4, len(changed), dtype=np.uint8)) % 4
            records.append(b">GCA_%09d.1\n%s\n" % (len(records) + 1, letters[seq].tobytes()))
    return b"".join(records)


def collection_file(n, seed):
    os.makedirs(DATA, exist_ok=True)
    path = os.path.join(DATA, f"dask_{n}_{seed}.ksk")
    if not os.path.exists(path):
        t = time.perf_counter()
        col = ks.sketch(related_fasta(n, seed), k=21, num_hashes=NUM_HASHES, per_record=True,
                        threads=2)
        col.save(path)
        print(f"built {path} in {time.perf_counter() - t:.1f} s")
    return path


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def cluster_cpu(client):
    """CPU seconds used so far by this process (client and scheduler), the workers and their
    nannies."""
    return (cpu_seconds() + sum(client.run(cpu_seconds).values())
            + sum(client.run(cpu_seconds, nanny=True).values()))


def drop_loaded():
    from kavrine_sketch import distributed
    with distributed._LOADED_LOCK:
        distributed._LOADED.clear()


def parquet_bytes(files, compression):
    import pyarrow.parquet as pq
    total = 0
    with tempfile.TemporaryDirectory(dir=DATA) as tmp:
        for i, f in enumerate(files):
            path = os.path.join(tmp, f"{i}.parquet")
            pq.write_table(pq.read_table(f), path, compression=compression)
            total += os.path.getsize(path)
    return total


def sorted_rows(query, reference, distance):
    order = np.lexsort((reference, query))
    return query[order], reference[order], distance[order]


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def human_bytes(b):
    for unit in ("B", "KB", "MB", "GB", "TB", "PB"):
        if b < 1000:
            return f"{b:.3g} {unit}"
        b /= 1000
    return f"{b:.3g} EB"


def one_process(path, out, max_distance):
    """The one-process side: load, all pairs on both cores, the same table, one Parquet file."""
    from kavrine_sketch.distributed import _table, _write_atomically
    col = ks.load(path)
    hits = ks.pairs(col, max_distance=max_distance, threads=2)
    table = _table([(hits, 0, 0)])
    os.makedirs(out, exist_ok=True)
    _write_atomically(table, os.path.join(out, "part-00000-00000.parquet"))
    return hits


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sketches", type=int, default=20_000)
    parser.add_argument("--max-distance", type=float, default=0.05)
    parser.add_argument("--blocks", type=int, nargs="+", default=[5000])
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--rate-sketches", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()

    import dask
    import pyarrow.parquet as pq
    from distributed import Client, LocalCluster
    from kavrine_sketch.distributed import DASK_SETTINGS, pairs_on_dask

    n = args.sketches
    path = collection_file(n, args.seed)
    n_pairs = n * (n - 1) // 2
    print(f"{n:,} sketches x {NUM_HASHES} hashes, k=21 ({os.path.getsize(path) / 1e6:.0f} MB "
          f"file), {n_pairs:,} pairs, max_distance {args.max_distance}; CPUs: {os.cpu_count()}")

    def start(settings):
        with dask.config.set(settings):
            cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=40)
        return cluster, Client(cluster)

    def idle_cores(client):
        time.sleep(2)
        t, c = time.perf_counter(), cluster_cpu(client)
        time.sleep(8)
        return (cluster_cpu(client) - c) / (time.perf_counter() - t)

    # What an idle cluster costs with Dask's default settings, against DASK_SETTINGS, which the
    # measured runs use.
    cluster, client = start({})
    default_idle = idle_cores(client)
    client.close()
    cluster.close()
    t = time.perf_counter()
    cluster, client = start(DASK_SETTINGS)
    print(f"LocalCluster(2 workers x 1 thread, DASK_SETTINGS) start-up: "
          f"{time.perf_counter() - t:.2f} s (not counted)")
    idle = idle_cores(client)
    print(f"the idle cluster's own CPU use (event loops, monitors, heartbeats): {idle:.3f} cores "
          f"with DASK_SETTINGS, {default_idle:.3f} cores with Dask's defaults")

    # Each repeat runs the one process, then each block size, back to back; each side keeps its
    # fastest run (wall time and CPU time apart).
    one = [float("inf"), float("inf")]
    figures = {b: [float("inf"), float("inf"), None] for b in args.blocks}
    work = tempfile.mkdtemp(prefix="bench_dask_", dir=DATA)
    try:
        for repeat in range(args.repeats):
            out = os.path.join(work, "one")
            shutil.rmtree(out, ignore_errors=True)
            before = load()
            t, c = time.perf_counter(), cpu_seconds()
            hits = one_process(path, out, args.max_distance)
            wall, cpu = time.perf_counter() - t, cpu_seconds() - c
            one = [min(one[0], wall), min(one[1], cpu)]
            one_file = os.path.join(out, "part-00000-00000.parquet")
            print(f"[{repeat}] one process (load, pairs(threads=2), Parquet): {wall:.2f} s, "
                  f"{cpu:.2f} CPU s, {len(hits):,} hits; load average {before} -> {load()}")
            for block in args.blocks:
                out = os.path.join(work, f"dask_{block}")
                shutil.rmtree(out, ignore_errors=True)
                client.run(drop_loaded)
                before = load()
                t, c = time.perf_counter(), cluster_cpu(client)
                result = pairs_on_dask(client, path, out=out, max_distance=args.max_distance,
                                       block=block)
                wall, cpu = time.perf_counter() - t, cluster_cpu(client) - c
                f = figures[block]
                f[0], f[1], f[2] = min(f[0], wall), min(f[1], cpu), result
                print(f"[{repeat}] pairs_on_dask, block {block} ({result.tasks} tasks): "
                      f"{wall:.2f} s, {cpu:.2f} CPU s; load average {before} -> {load()}")
                table = pq.read_table(result.files)
                got = sorted_rows(table.column("query").to_numpy(),
                                  table.column("reference").to_numpy(),
                                  table.column("distance").to_numpy())
                want = (hits.query, hits.reference, hits.distance)
                assert all(np.array_equal(a, b) for a, b in zip(got, want)), "results differ"

        print(f"\none process: {one[0]:.2f} s, {one[1]:.2f} CPU s, {len(hits):,} hits, "
              f"{os.path.getsize(one_file) / 1e6:.2f} MB Parquet")
        for block, (wall, cpu, result) in figures.items():
            size = sum(os.path.getsize(f) for f in result.files)
            print(f"pairs_on_dask, block {block}: {wall:.2f} s = {wall / one[0]:.2f}x one process "
                  f"(CPU time {cpu / one[1]:.2f}x), {len(result.files)} files, {size / 1e6:.2f} MB; "
                  "rows equal")

        m = min(args.rate_sketches, n)
        sub = ks.load(path)[:m]
        t, c = time.perf_counter(), cpu_seconds()
        ks.pairs(sub, max_distance=args.max_distance, threads=1)
        raw_wall, raw_cpu = time.perf_counter() - t, cpu_seconds() - c
        m_pairs = m * (m - 1) // 2
        print(f"compiled code alone, pairs(threads=1) on {m:,} sketches: "
              f"{m_pairs / raw_cpu / 1e6:.3f} M pairs per CPU second "
              f"({m_pairs / raw_wall / 1e6:.3f} M per wall second)")

        block = min(figures, key=lambda b: figures[b][0])
        wall, cpu, result = figures[block]
        size = sum(os.path.getsize(f) for f in result.files)
        rate = n_pairs / cpu
        hit_rate = len(hits) / n_pairs
        per_hit = size / max(len(hits), 1)
        snappy = parquet_bytes(result.files, "snappy") / max(len(hits), 1)
        print(f"\nfigures (block {block}):")
        print(f"  per core: {rate / 1e6:.3f} M pairs per CPU second of the whole Dask run "
              f"({n_pairs / (wall * 2) / 1e6:.3f} M per wall second per core)")
        print(f"  Parquet bytes per hit: {per_hit:.1f} (zstd, as written); {snappy:.1f} with snappy")
        print(f"  hit rate at {args.max_distance}: {hit_rate:.5%} of pairs "
              f"({2 * len(hits) / n:.1f} hits per genome)")
        print(f"  ratio (Dask / one process): {wall / one[0]:.2f}x wall time (target <= 1.3x), "
              f"{cpu / one[1]:.2f}x CPU time")

        print(f"\nsizing (all pairs, max_distance {args.max_distance}, hit rate {hit_rate:.5%}):")
        print(f"  {'genomes':>12} {'pairs':>10} {'core-hours':>11} {'hits':>10} {'output':>10}")
        for genomes in (100_000, 1_000_000, 10_000_000):
            p = genomes * (genomes - 1) // 2
            print(f"  {genomes:>12,} {p:>10.2e} {p / rate / 3600:>11,.0f} {p * hit_rate:>10.2e} "
                  f"{human_bytes(p * hit_rate * per_hit):>10}")
    finally:
        client.close()
        cluster.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
