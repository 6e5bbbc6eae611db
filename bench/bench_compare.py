"""kavrine_sketch's comparisons against Mash, same sketches (hash="murmur3" equals Mash's), same run.

    PYTHONPATH=build python bench/bench_compare.py [--parts 1,2,3] [--records 5000] [--sparse 100000]

1. All pairs with Mash's estimator at 1,024 hashes: ks.distances on --records sketches of 10 kbp
   records (families of 50 mutated copies, so most pairs share nothing, as in a real collection),
   and on 1,500 copies of one genome (every pair related: the merge's worst case); microseconds per
   pair on one thread, two threads against one; `mash triangle -p 1` on --mash-records of them.
2. Sparse all pairs, max_distance=0.05, of --sparse sketches of 2 kbp records (families of 50):
   ks.pairs in a child process (time and peak RSS, one and two threads) against
   `mash triangle -p 1 -d 0.05` on --mash-sparse of them, extrapolated per pair to all pairs (the
   full Mash run would take hours; the script says so when it extrapolates).
3. Screening: `ks.screen(threads=1)` against `mash screen -p 1`, plain and winner-takes-all
   (`winner_takes_all=True` against `mash screen -w`, and the command `kavrine screen -w` in a fresh
   process), ragout-examples genomes (and 40 mutated copies) as references, simulated 150 bp reads
   with 1 % errors; one alternated run, best of 3.

Each part prints the load average next to its figures: the machine is shared.
"""
import argparse
import functools
import glob
import gzip
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import kavrine_sketch as ks

GENOMES = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz"))
BASES = np.frombuffer(b"ACGT", dtype=np.uint8)


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def families(path, count, length, family, rate, seed):
    """`count` records of `length` bases: families of `family` copies of a random genome, each
    copy with substitutions at `rate` per base (0 to `rate`, spread over the family)."""
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed)
    with open(path + ".tmp", "wb") as out:
        for start in range(0, count, family):
            base = rng.integers(0, 4, length, dtype=np.uint8)
            for m in range(min(family, count - start)):
                seq = base.copy()
                hit = rng.random(length) < rate * (m + 1) / family
                seq[hit] = (seq[hit] + rng.integers(1, 4, int(hit.sum()), dtype=np.uint8)) % 4
                out.write(b">r%d\n" % (start + m) + BASES[seq].tobytes() + b"\n")
    os.replace(path + ".tmp", path)
    return path


def take_records(path, count, out_path):
    with open(path, "rb") as f, open(out_path, "wb") as out:
        for i, line in enumerate(f):
            if i >= 2 * count:
                break
            out.write(line)
    return out_path


def timed(fn, repeats=1):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def mash_seconds(args, work):
    """Wall time of one Mash command (its output discarded)."""
    t = time.perf_counter()
    subprocess.run(["mash", *args], check=True, cwd=work, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def mash_sketch(fasta, work, name):
    out = os.path.join(work, name)
    if not os.path.exists(out + ".msh"):
        subprocess.run(["mash", "sketch", "-i", "-p", "2", "-k", "21", "-s", "1024", "-o", out, fasta],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out + ".msh"


def part_all_pairs(work, records, mash_records):
    print(f"1. all pairs, Mash's estimator, 1,024 hashes   (load {load()})")
    sets = [("families of 50", families(os.path.join(work, f"fam_{records}x10k.fa"), records, 10_000, 50, 0.04, 1),
             records),
            ("one family", families(os.path.join(work, "one_1500x10k.fa"), 1500, 10_000, 1500, 0.04, 2), 1500)]
    for title, path, n in sets:
        col = ks.sketch(path, per_record=True, hash="murmur3", k=21, num_hashes=1024, threads=2)
        pairs = n * (n - 1) // 2
        ks.distances(col[:200], threads=1)  # warm
        t1 = timed(functools.partial(ks.distances, col, threads=1), 2)
        t2 = timed(functools.partial(ks.distances, col, threads=2), 2)
        m = min(mash_records, n)
        sub = take_records(path, m, os.path.join(work, f"sub_{title[:3]}_{m}.fa"))
        msh = mash_sketch(sub, work, f"sub_{title[:3]}_{m}")
        tm = mash_seconds(["triangle", "-p", "1", msh], work)
        us1, usm = 1e6 * t1 / pairs, 1e6 * tm / (m * (m - 1) // 2)
        print(f"  {title:15s} {n} sketches: 1 thread {us1:.3f} us/pair ({t1:.2f} s), 2 threads {t2:.2f} s "
              f"= {t1 / t2:.2f}x one; mash triangle -p 1 ({m} sketches) {usm:.2f} us/pair: "
              f"{usm / us1:.1f}x   (load {load()})")


CHILD = r"""
import sys, time
import kavrine_sketch as ks
col = ks.load(sys.argv[1])
t = time.perf_counter()
p = ks.pairs(col, max_distance=float(sys.argv[2]), threads=int(sys.argv[3]))
t = time.perf_counter() - t
with open("/proc/self/status") as f:  # VmHWM: this process's own peak (ru_maxrss may be the parent's)
    peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
print(t, len(p), peak)
"""


def part_sparse(work, count, mash_count, max_distance):
    print(f"2. sparse all pairs, max_distance={max_distance}, {count} sketches of 2 kbp records   (load {load()})")
    path = families(os.path.join(work, f"sparse_{count}x2k.fa"), count, 2_000, 50, 0.04, 3)
    saved = os.path.join(work, f"sparse_{count}.ksk")
    if not os.path.exists(saved):
        ks.sketch(path, per_record=True, hash="murmur3", k=21, num_hashes=1024, threads=2).save(saved)
    size = os.path.getsize(saved)
    pairs = count * (count - 1) // 2
    results = {}
    for threads in (1, 2):
        out = subprocess.run([sys.executable, "-c", CHILD, saved, str(max_distance), str(threads)],
                             check=True, capture_output=True, text=True).stdout.split()
        seconds, kept, rss = float(out[0]), int(out[1]), int(out[2])
        results[threads] = seconds
        print(f"  ks.pairs threads={threads}: {seconds:.2f} s, {kept} pairs kept, peak RSS "
              f"{rss / 1e9:.3f} GB (the collection file is {size / 1e9:.3f} GB)   (load {load()})")
    m = min(mash_count, count)
    sub = take_records(path, m, os.path.join(work, f"sparse_sub_{m}.fa"))
    msh = mash_sketch(sub, work, f"sparse_sub_{m}")
    tm = mash_seconds(["triangle", "-p", "1", "-d", str(max_distance), msh], work)
    per_pair = tm / (m * (m - 1) // 2)
    full = per_pair * pairs
    note = "extrapolated per pair from" if m < count else "measured on"
    print(f"  mash triangle -p 1 -d {max_distance}: {1e6 * per_pair:.2f} us/pair, {full:.0f} s for all "
          f"{pairs} pairs ({note} {m} sketches)")
    print(f"  ratio mash (1 core) / ks.pairs 1 thread: {full / results[1]:.1f}x; 2 threads: "
          f"{full / results[2]:.1f}x")


def reads_fastq(path, genomes, count, seed):
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed)
    seqs = []
    for g in genomes:
        with gzip.open(g, "rb") as f:
            text = b"".join(line.strip() for line in f if not line.startswith(b">"))
        seqs.append(np.frombuffer(text.upper(), dtype=np.uint8))
    with open(path + ".tmp", "wb") as out:
        for i in range(count):
            s = seqs[i % len(seqs)]
            at = int(rng.integers(0, len(s) - 150))
            read = s[at:at + 150].copy()
            err = rng.random(150) < 0.01
            read[err] = BASES[rng.integers(0, 4, int(err.sum()))]
            out.write(b"@r%d\n%s\n+\n%s\n" % (i, read.tobytes(), b"I" * 150))
    os.replace(path + ".tmp", path)
    return path


def part_screen(work, reads_count):
    print(f"3. screening, one thread each   (load {load()})")
    if not GENOMES:
        print("  ragout-examples is not installed: skipped")
        return
    mutants = families(os.path.join(work, "screen_mutants.fa"), 40, 500_000, 10, 0.05, 4)
    refs = ks.sketch(GENOMES, hash="murmur3", k=21, num_hashes=1024, threads=2) + \
        ks.sketch(mutants, per_record=True, hash="murmur3", k=21, num_hashes=1024, threads=2)
    msh = os.path.join(work, "screen_refs")
    if not os.path.exists(msh + ".msh"):
        subprocess.run(["mash", "sketch", "-k", "21", "-s", "1024", "-o", msh + "_g", *GENOMES],
                       check=True, capture_output=True)
        subprocess.run(["mash", "sketch", "-i", "-k", "21", "-s", "1024", "-o", msh + "_m", mutants],
                       check=True, capture_output=True)
        subprocess.run(["mash", "paste", msh, msh + "_g.msh", msh + "_m.msh"], check=True,
                       capture_output=True)
    reads = reads_fastq(os.path.join(work, f"reads_{reads_count}.fq"), GENOMES[:3], reads_count, 5)
    mb = os.path.getsize(reads) / 1e6
    ksk = os.path.join(work, "screen_refs.ksk")
    refs.save(ksk)
    cli = [sys.executable, "-m", "kavrine_cli", "screen", "-q", "--threads", "1"]
    # One alternated run: each round times every contender once; the best of the rounds is kept.
    runs = {
        "ks.screen": lambda: ks.screen(refs, reads, threads=1),
        "mash screen -p 1": lambda: mash_seconds(["screen", "-p", "1", msh + ".msh", reads], work),
        "ks.screen(winner_takes_all=True)": lambda: ks.screen(refs, reads, threads=1, winner_takes_all=True),
        "mash screen -w -p 1": lambda: mash_seconds(["screen", "-w", "-p", "1", msh + ".msh", reads], work),
        "kavrine screen -w": lambda: subprocess.run([*cli, "-w", ksk, reads], check=True, stdout=subprocess.DEVNULL),
    }
    best = {name: float("inf") for name in runs}
    for _ in range(3):
        for name, fn in runs.items():
            best[name] = min(best[name], timed(fn))
    print(f"  {len(refs)} references, {reads_count} reads ({mb:.0f} MB FASTQ), best of 3 alternated:")
    for ours, theirs in (("ks.screen", "mash screen -p 1"),
                         ("ks.screen(winner_takes_all=True)", "mash screen -w -p 1"),
                         ("kavrine screen -w", "mash screen -w -p 1")):
        print(f"  {ours} {best[ours]:.2f} s, {theirs} {best[theirs]:.2f} s: "
              f"{best[theirs] / best[ours]:.2f}x")
    print(f"  (load {load()})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--parts", default="1,2,3")
    ap.add_argument("--records", type=int, default=5000)
    ap.add_argument("--mash-records", type=int, default=1500)
    ap.add_argument("--sparse", type=int, default=100_000)
    ap.add_argument("--mash-sparse", type=int, default=3000)
    ap.add_argument("--max-distance", type=float, default=0.05)
    ap.add_argument("--reads", type=int, default=300_000)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "kavrine_bench_compare"))
    args = ap.parse_args()
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    parts = {int(p) for p in args.parts.split(",")}
    if 1 in parts:
        part_all_pairs(args.work, args.records, args.mash_records)
    if 2 in parts:
        part_sparse(args.work, args.sparse, args.mash_sparse, args.max_distance)
    if 3 in parts:
        part_screen(args.work, args.reads)


if __name__ == "__main__":
    main()
