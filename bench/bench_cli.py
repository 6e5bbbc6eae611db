"""The command line against its peers, in the same run, as ratios.

    PYTHONPATH=build python bench/bench_cli.py [--repeat 3]

1. `kavrine dist --format phylip` against `mash triangle` on the 16 ragout-examples genomes (gzip
   files, k 21, 1024 hashes, 2 threads each): the whole command, files read and decompressed, a
   fresh process each time.
2. The same command against `mash_matrix` alone on the same sequences already in memory: what the
   command line adds.
3. `kavrine tree`'s built-in UPGMA against SciPy's `linkage(method="average")` on random
   matrices.
"""

import argparse
import glob
import gzip
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

from kavrine_cli import _tree

GENOMES = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz"))


def best(repeat, function):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def run(command, env=None):
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, env=env)


def genome_fasta():
    """The genomes as one FASTA text, one record per file, records joined by N."""
    chunks = []
    for i, path in enumerate(GENOMES):
        text = gzip.decompress(Path(path).read_bytes())
        lines = [b"N" if line.startswith(b">") else line for line in text.split(b"\n")][1:]
        chunks.append(b">%d\n" % i + b"\n".join(lines) + b"\n")
    return b"".join(chunks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    if not GENOMES:
        sys.exit("no genomes: install Debian's ragout-examples")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python")] + sys.path[1:])
    env["KAVRINE_NUM_THREADS"] = "2"
    total = sum(os.path.getsize(p) for p in GENOMES)
    print(f"{len(GENOMES)} genomes, {total / 1e6:.1f} MB gzip; best of {args.repeat}")

    ours = best(args.repeat, lambda: run(
        [sys.executable, "-m", "kavrine_cli", "dist", "-q", "--threads", "2", "--format", "phylip", *GENOMES],
        env))
    if shutil.which("mash"):
        mash = best(args.repeat, lambda: run(["mash", "triangle", "-k", "21", "-s", "1024", "-p", "2", *GENOMES]))
        print(f"kavrine dist        {ours:7.3f} s   mash triangle {mash:7.3f} s   ratio {mash / ours:5.2f}x")
    else:
        print(f"kavrine dist        {ours:7.3f} s   (mash not installed)")

    os.environ["KAVRINE_NUM_THREADS"] = "2"
    import kavrine

    text = genome_fasta()
    alone = best(args.repeat, lambda: kavrine.mash_matrix(text, 21, 1024))
    print(f"kavrine dist        {ours:7.3f} s   mash_matrix on bytes in memory {alone:7.3f} s   the command adds "
          f"{ours - alone:.3f} s (process start, decompressing and reading {len(text) / 1e6:.0f} MB, output)")

    try:
        import numpy  # noqa: F401
        import scipy  # noqa: F401
    except ImportError:
        print("tree: SciPy not installed, no comparison")
        return
    for n in (100, 400):
        rng = random.Random(n)
        data = [rng.random() for _ in range(n * (n - 1) // 2)]
        builtin = best(args.repeat, lambda data=data, n=n: _tree.builtin_linkage(data, n))
        scipy_time = best(args.repeat, lambda data=data, n=n: _tree.scipy_linkage(data, n))
        print(f"UPGMA n={n:<4}        built-in {builtin:7.3f} s   SciPy {scipy_time:7.4f} s   "
              f"built-in is {builtin / scipy_time:6.1f}x slower")


if __name__ == "__main__":
    main()
