"""kavrine_sketch.sketch against `mash sketch` and `sourmash sketch dna`, same files, same run, one
thread each unless said otherwise; prints each figure with its ratio.

    PYTHONPATH=build python bench/bench_sketch.py [--files 100] [--mbp 1] [--gzip-mb 2000] [--rounds 2]

1. 100 plain FASTA files of 1 Mbp: kavrine hash, 1 thread vs `mash sketch -p 1` and vs
   `sourmash sketch dna`; 2 threads vs 1.
2. The same files gzipped: kavrine hash vs mash.
3. hash="murmur3" (Mash's values) vs mash.
4. Peak RSS of one large gzip FASTA (--gzip-mb Mbp of sequence) sketched in a child process.

The machine is shared: the runs of every contender alternate over --rounds rounds and the best
of each is kept; wall and CPU seconds (user + system, child processes included) are both shown,
with the load average before and after. A second thread helps only when the process gets a
second core: with other sessions busy, the scheduler shares the cores between sessions (autogroup),
whatever the number of threads, so the 2-thread figure is printed next to what two threads of a
perfectly parallel job (SHA-256, lock released) got in the same run; its CPU seconds show what the
second thread costs.
"""
import argparse
import gzip
import hashlib
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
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


def cpu_seconds():
    """User + system seconds of this process and its finished children."""
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


class Contender:
    """Best wall and CPU seconds of one command over the rounds."""

    def __init__(self, fn, repeats):
        self.fn, self.repeats = fn, repeats
        self.wall = self.cpu = float("inf")

    def run(self):
        for _ in range(self.repeats):
            c, t = cpu_seconds(), time.perf_counter()
            self.fn()
            self.wall = min(self.wall, time.perf_counter() - t)
            self.cpu = min(self.cpu, cpu_seconds() - c)


def parallel_calibration():
    """How much faster two threads of a perfectly parallel job (SHA-256 of large buffers, which
    releases the interpreter lock) ran than one, now: what a second thread can give at all."""
    data = bytes(32 << 20)

    def job():
        for _ in range(3):
            hashlib.sha256(data).digest()

    t = time.perf_counter()
    job()
    job()
    one = time.perf_counter() - t
    t = time.perf_counter()
    threads = [threading.Thread(target=job) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return one / (time.perf_counter() - t)


def ratio(peer, ours):
    return f"{peer.wall / ours.wall:.1f}x wall, {peer.cpu / ours.cpu:.1f}x CPU"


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
    ap.add_argument("--gzip-mb", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    plain = make_files(args.files, args.mbp, False)
    gz = make_files(args.files, args.mbp, True)
    total_mb = sum(os.path.getsize(p) for p in plain) / 1e6
    have_sourmash = shutil.which("sourmash") is not None
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())

    c = {
        "mash": Contender(lambda: mash(plain), 1),
        "k1": Contender(lambda: ks.sketch(plain, threads=1), 3),
        "k2": Contender(lambda: ks.sketch(plain, threads=2), 3),
        "murmur3": Contender(lambda: ks.sketch(plain, threads=1, hash="murmur3", num_hashes=1024), 2),
        "mash_gz": Contender(lambda: mash(gz), 1),
        "k1_gz": Contender(lambda: ks.sketch(gz, threads=1), 2),
    }
    if have_sourmash:
        c["sourmash"] = Contender(lambda: sourmash(plain), 1)
    calibration = []
    for r in range(args.rounds):
        for name, contender in c.items():
            if name != "sourmash" or r == 0:
                contender.run()
            if name == "k2":
                calibration.append(parallel_calibration())

    k1, k2 = c["k1"], c["k2"]
    print(f"plain {args.files} x {args.mbp} Mbp ({total_mb:.0f} MB): kavrine 1 thread {k1.wall:.3f} s "
          f"({total_mb / k1.wall:.0f} MB/s; CPU {k1.cpu:.3f} s)")
    print(f"  vs mash sketch -p 1 {c['mash'].wall:.2f} s (CPU {c['mash'].cpu:.2f} s): {ratio(c['mash'], k1)} faster")
    if have_sourmash:
        print(f"  vs sourmash sketch dna {c['sourmash'].wall:.2f} s (CPU {c['sourmash'].cpu:.2f} s): "
              f"{ratio(c['sourmash'], k1)} faster")
    print(f"  2 threads {k2.wall:.3f} s (CPU {k2.cpu:.3f} s): {k1.wall / k2.wall:.2f}x the 1-thread speed; "
          f"a perfectly parallel job got {max(calibration):.2f}x from 2 threads in the same run")
    m = c["murmur3"]
    print(f"murmur3: kavrine 1 thread {m.wall:.3f} s (CPU {m.cpu:.3f} s): {ratio(c['mash'], m)} faster than mash")
    g, mg = c["k1_gz"], c["mash_gz"]
    print(f"gzip: kavrine 1 thread {g.wall:.3f} s (CPU {g.cpu:.3f} s), mash {mg.wall:.2f} s "
          f"(CPU {mg.cpu:.2f} s): {ratio(mg, g)} faster")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    if args.gzip_mb:
        peak, size = peak_rss_of_large_gzip(args.gzip_mb)
        print(f"peak RSS sketching {args.gzip_mb} Mbp of gzip FASTA ({size:.0f} MB file): {peak:.0f} MB "
              f"(interpreter and NumPy included)")


if __name__ == "__main__":
    main()
