"""The command line against Mash, end to end, in the same run, as ratios.

    PYTHONPATH=build:python python bench/bench_cli.py [--repeat 3] [--quick]

1. The 16 ragout-examples genomes (gzip FASTA, 4 species): `kavrine sketch` then `kavrine dist`
   on the collection, and `kavrine dist` on the files directly, against `mash sketch -p 1` then
   `mash dist -p 1` (k 21, 1024 hashes, one thread each, a fresh process per command). kavrine runs
   with its own seeded hash and with `--hash murmur3` (Mash's hash: identical values).
2. The same on 100 generated genomes of 1 Mbp (plain FASTA, in bench/data/), with the peak
   resident memory of `kavrine dist` and of `mash sketch` (the larger of Mash's two steps).
3. `kavrine dist --per-record` on 8,000 records of 200 bases (the whole matrix as TSV): the
   command against the library calls it makes (kavrine_sketch.sketch + distances) in one process,
   so what the command line adds (start-up, writing 64 million cells).
4. `kavrine tree`'s built-in UPGMA against SciPy's `linkage(method="average")`.

Target for 1 and 2: kavrine at least 5x faster than Mash end to end.
"""

import argparse
import functools
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data"
GENOMES = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz"))

MEASURE = """
import resource, subprocess, sys, time
start = time.perf_counter()
status = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
print(status, time.perf_counter() - start, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    e["KAVRINE_NUM_THREADS"] = "1"
    return e


def measure(command, cwd=None):
    """(seconds, peak RSS in MB) of one command in a fresh process."""
    out = subprocess.run([sys.executable, "-c", MEASURE, *command], env=env(), cwd=cwd,
                         capture_output=True, text=True, check=True)
    status, seconds, peak = out.stdout.split()
    if int(status) != 0:
        raise SystemExit(f"failed: {' '.join(command)}")
    return float(seconds), int(peak) / 1024


def best(repeat, commands, cwd=None):
    """Best total time over `repeat` runs of a sequence of commands, and the largest peak."""
    times, peaks = [], []
    for _ in range(repeat):
        total, peak = 0.0, 0.0
        for command in commands:
            seconds, rss = measure(command, cwd)
            total += seconds
            peak = max(peak, rss)
        times.append(total)
        peaks.append(peak)
    return min(times), max(peaks)


def kavrine(*args):
    return [sys.executable, "-m", "kavrine_cli", *map(str, args)]


def compare_with_mash(title, files, repeat, work):
    print(f"\n{title}")
    mash_time, mash_peak = best(repeat, [
        ["mash", "sketch", "-p", "1", "-k", "21", "-s", "1024", "-o", str(work / "m"), *files],
        ["mash", "dist", "-p", "1", str(work / "m.msh"), str(work / "m.msh")]])
    print(f"  mash sketch + mash dist           {mash_time:8.3f} s  peak {mash_peak:6.0f} MB")
    for hash_kind in ("kavrine", "murmur3"):
        two_steps, _ = best(repeat, [
            kavrine("sketch", "-q", "--threads", "1", "--hash", hash_kind, "-s", "1024", "-o", work / "k.ksk",
                    *files),
            kavrine("dist", "-q", "--threads", "1", work / "k.ksk")])
        direct, peak = best(repeat, [kavrine("dist", "-q", "--threads", "1", "--hash", hash_kind, "-s", "1024",
                                             *files)])
        print(f"  kavrine sketch + dist ({hash_kind:7})  {two_steps:8.3f} s  ratio {mash_time / two_steps:5.1f}x")
        print(f"  kavrine dist on files ({hash_kind:7})  {direct:8.3f} s  ratio {mash_time / direct:5.1f}x"
              f"  peak {peak:6.0f} MB")


def generated_genomes(count=100, length=1_000_000):
    """`count` genomes of `length` bases in families of ten (1-5 % apart), plain FASTA."""
    folder = DATA / f"cli_{count}x{length}"
    paths = [folder / f"g{i:03d}.fa" for i in range(count)]
    if all(p.exists() for p in paths):
        return [str(p) for p in paths]
    folder.mkdir(parents=True, exist_ok=True)
    table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
    rng = random.Random(1)
    for f in range(0, count, 10):
        ancestor = bytearray(rng.randbytes(length).translate(table))
        for i in range(f, min(f + 10, count)):
            seq = bytearray(ancestor)
            for pos in rng.sample(range(length), int(length * rng.uniform(0.01, 0.05))):
                seq[pos] = b"ACGT"[rng.randrange(4)]
            lines = b"\n".join(bytes(seq[j:j + 80]) for j in range(0, length, 80))
            tmp = paths[i].with_suffix(".tmp")
            tmp.write_bytes(b">g%d\n" % i + lines + b"\n")
            tmp.replace(paths[i])
    return [str(p) for p in paths]


def tiny_records(path, count=8000, length=200):
    if not path.exists():
        rng = random.Random(2)
        table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"".join(b">r%d\n%s\n" % (i, rng.randbytes(length).translate(table))
                                  for i in range(count)))
    return str(path)


def command_against_library(repeat, work, count):
    path = tiny_records(DATA / f"cli_{count}x200.fa", count)
    print(f"\n{count:,} records of 200 bases, dist --per-record ({count * count / 1e6:.0f} million cells of TSV)")
    command, peak = best(repeat, [kavrine("dist", "-q", "--per-record", "--threads", "1", "-o",
                                          work / "m.tsv", path)])
    size = os.path.getsize(work / "m.tsv") / 1e6
    os.environ["KAVRINE_NUM_THREADS"] = "1"
    import kavrine_sketch as ks

    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        ks.distances(ks.sketch(path, per_record=True, threads=1), threads=1)
        times.append(time.perf_counter() - start)
    library = min(times)
    print(f"  kavrine dist (command)            {command:8.3f} s  peak {peak:6.0f} MB  ({size:.0f} MB written)")
    print(f"  sketch + distances (library)      {library:8.3f} s  the command adds {command - library:.3f} s")


def upgma(repeat):
    try:
        import numpy  # noqa: F401 - only whether they are installed
        import scipy  # noqa: F401
    except ImportError:
        print("\ntree: SciPy not installed, no comparison")
        return
    sys.path.insert(0, str(ROOT / "python"))
    from kavrine_cli import _tree

    print("\nUPGMA")
    for n in (100, 400):
        rng = random.Random(n)
        data = [rng.random() for _ in range(n * (n - 1) // 2)]
        builtin = min(_timed(functools.partial(_tree.builtin_linkage, data, n)) for _ in range(repeat))
        scipy_time = min(_timed(functools.partial(_tree.scipy_linkage, data, n)) for _ in range(repeat))
        print(f"  n={n:<4} built-in {builtin:7.3f} s   SciPy {scipy_time:7.4f} s   built-in is "
              f"{builtin / scipy_time:6.1f}x slower")


def _timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="20 generated genomes, 2,000 records")
    parser.add_argument("--skip-records", action="store_true",
                        help="leave out part 3 (minutes: all pairs of 8,000 sketches on one thread)")
    args = parser.parse_args()
    if shutil.which("mash") is None:
        sys.exit("mash is not installed (Debian: apt install mash)")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        if GENOMES:
            total = sum(os.path.getsize(p) for p in GENOMES) / 1e6
            compare_with_mash(f"{len(GENOMES)} ragout-examples genomes ({total:.1f} MB gzip), best of "
                              f"{args.repeat}", GENOMES, args.repeat, work)
        else:
            print("no ragout-examples genomes (Debian: apt install ragout-examples)")
        count = 20 if args.quick else 100
        files = generated_genomes(count)
        compare_with_mash(f"{count} generated genomes of 1 Mbp (plain FASTA), best of {args.repeat}",
                          files, args.repeat, work)
        if not args.skip_records:
            command_against_library(args.repeat, work, 2000 if args.quick else 8000)
    upgma(args.repeat)


if __name__ == "__main__":
    main()
