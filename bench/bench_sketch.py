"""kavrine_sketch.sketch against `mash sketch` (and optionally `sourmash sketch dna`), same files,
same run, one thread each unless said otherwise; prints each figure with its ratio.

    PYTHONPATH=build python bench/bench_sketch.py [--files 100] [--mbp 1] [--gzip-mb 256] [--sourmash]

1. 100 plain FASTA files of 1 Mbp: kavrine hash, 1 thread vs `mash sketch -p 1`; 2 threads vs 1.
2. The same files gzipped: kavrine hash vs mash.
3. hash="murmur3" (Mash's values) vs mash.
4. Peak RSS of one large gzip FASTA sketched in a child process (--gzip-mb of sequence).
"""
import argparse
import gzip
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import kavrine_sketch as ks

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "sketch")


def make_files(n, mbp, compressed):
    os.makedirs(DATA, exist_ok=True)
    rng = random.Random(11)
    table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
    paths = []
    for i in range(n):
        path = os.path.join(DATA, f"g{i}.fa" + (".gz" if compressed else ""))
        if not os.path.exists(path):
            seq = rng.randbytes(int(mbp * 1_000_000)).translate(table)
            text = b">g%d\n" % i + b"\n".join(seq[j:j + 80] for j in range(0, len(seq), 80)) + b"\n"
            with (gzip.open(path, "wb", compresslevel=1) if compressed else open(path, "wb")) as f:
                f.write(text)
        paths.append(path)
    return paths


def timed(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def mash(paths, *extra):
    out = tempfile.mkdtemp()
    subprocess.run(["mash", "sketch", "-p", "1", "-k", "21", "-s", "1024", "-o", os.path.join(out, "m"),
                    *extra, *paths], check=True, capture_output=True)
    shutil.rmtree(out)


def sourmash(paths):
    out = tempfile.mkdtemp()
    subprocess.run(["sourmash", "sketch", "dna", "-p", "k=21,num=1024", "-o",
                    os.path.join(out, "s.zip"), *paths], check=True, capture_output=True)
    shutil.rmtree(out)


def peak_rss_of_large_gzip(mb):
    path = os.path.join(DATA, f"large_{mb}MB.fa.gz")
    if not os.path.exists(path):
        rng = random.Random(5)
        table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
        with gzip.open(path, "wb", compresslevel=1) as f:
            for r in range(mb):
                seq = rng.randbytes(1_000_000).translate(table)
                f.write(b">r%d\n" % r + seq + b"\n")
    script = ("import resource, kavrine_sketch as ks; ks.sketch(%r); "
              "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)" % path)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return int(out.stdout) / 1024, os.path.getsize(path) / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--mbp", type=float, default=1.0)
    ap.add_argument("--gzip-mb", type=int, default=256)
    ap.add_argument("--sourmash", action="store_true")
    args = ap.parse_args()
    plain = make_files(args.files, args.mbp, False)
    gz = make_files(args.files, args.mbp, True)
    total_mb = sum(os.path.getsize(p) for p in plain) / 1e6

    t_mash = timed(lambda: mash(plain), 1)
    t1 = timed(lambda: ks.sketch(plain, threads=1))
    t2 = timed(lambda: ks.sketch(plain, threads=2))
    print(f"plain {args.files} x {args.mbp} Mbp: kavrine 1 thread {t1:.3f} s ({total_mb / t1:.0f} MB/s), "
          f"mash -p 1 {t_mash:.3f} s: {t_mash / t1:.1f}x faster; 2 threads {t2:.3f} s: {t1 / t2:.2f}x")
    tg_mash = timed(lambda: mash(gz), 1)
    tg = timed(lambda: ks.sketch(gz, threads=1))
    print(f"gzip: kavrine 1 thread {tg:.3f} s, mash {tg_mash:.3f} s: {tg_mash / tg:.1f}x faster")
    tm = timed(lambda: ks.sketch(plain, threads=1, hash="murmur3"))
    print(f"murmur3: kavrine 1 thread {tm:.3f} s, mash {t_mash:.3f} s: {t_mash / tm:.1f}x faster")
    if args.sourmash and shutil.which("sourmash"):
        ts = timed(lambda: sourmash(plain), 1)
        print(f"sourmash sketch dna {ts:.3f} s: kavrine {ts / t1:.1f}x faster")
    if args.gzip_mb:
        peak, size = peak_rss_of_large_gzip(args.gzip_mb)
        print(f"peak RSS sketching {args.gzip_mb} Mbp of gzip FASTA ({size:.0f} MB file): {peak:.0f} MB "
              f"(interpreter and NumPy included)")


if __name__ == "__main__":
    main()
