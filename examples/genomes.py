"""Mash distances of the bacterial reference genomes shipped by Debian's ragout-examples, next to
Mash's own run on the same files.

    python examples/genomes.py [DIR] [-k 21] [-s 1000] [--threads 1] [--no-mash]

Each genome file is one sketch (its records are streamed from the gzip file; no k-mer spans two
records), made with Mash's hash (MurmurHash3, seed 42), so the distances, p-values and shared
counts are Mash's own. The matrix is printed with the species and strain names, then, when the
`mash` program is installed, the same job run by `mash sketch` + `mash dist` on one thread: its
time and peak memory beside kavrine's, and a check that every one of its numbers is the one kavrine
printed. A final line checks that every genome is closer to the genomes of its own species than to
any genome of another species.
"""
import argparse
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import kavrine_sketch as ks

DEFAULT_DIR = "/usr/share/doc/ragout/examples"


def peak_mb(who):
    # ru_maxrss is in KiB on Linux; for RUSAGE_CHILDREN it is the largest child's.
    return resource.getrusage(who).ru_maxrss / 1024


def run_mash(files, k, s, threads, work):
    """Mash's sketch and dist of `files`: {(query path, reference path): (distance, p-value,
    shared)} as Mash prints them, and the seconds both commands took."""
    sketch = pathlib.Path(work) / "genomes"
    start = time.perf_counter()
    subprocess.run(["mash", "sketch", "-p", str(threads), "-k", str(k), "-s", str(s), "-o", str(sketch),
                    *map(str, files)], check=True, capture_output=True)
    out = subprocess.run(["mash", "dist", "-p", str(threads), f"{sketch}.msh", f"{sketch}.msh"],
                         check=True, capture_output=True, text=True).stdout
    elapsed = time.perf_counter() - start
    rows = {}
    for line in out.splitlines():
        reference, query, distance, pvalue, shared = line.split("\t")
        rows[query, reference] = (distance, pvalue, shared)
    return rows, elapsed


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", nargs="?", default=DEFAULT_DIR)
    parser.add_argument("-k", type=int, default=21, help="k-mer length (Mash's default: 21)")
    parser.add_argument("-s", "--num-hashes", type=int, default=1000, help="sketch size (Mash's default: 1000)")
    parser.add_argument("--threads", type=int, default=1, help="threads of kavrine and of Mash (default 1)")
    parser.add_argument("--no-mash", action="store_true", help="skip the run of Mash")
    args = parser.parse_args(argv)

    files = sorted(pathlib.Path(args.directory).glob("*/references/*.fasta*"))
    if not files:
        sys.exit(f"no genomes under {args.directory}: install Debian's ragout-examples package")
    species = [path.parent.parent.name for path in files]
    labels = [f"{path.parent.parent.name}/{path.name.split('.fasta')[0]}" for path in files]

    start = time.perf_counter()
    col = ks.sketch([str(path) for path in files], k=args.k, num_hashes=args.num_hashes, hash="murmur3",
                    threads=args.threads)
    pairs = ks.pairs(col, max_distance=1.0, threads=args.threads)  # every pair, with p-values
    values = np.zeros((len(col), len(col)))
    values[pairs.query, pairs.reference] = values[pairs.reference, pairs.query] = pairs.distance
    elapsed = time.perf_counter() - start
    memory = peak_mb(resource.RUSAGE_SELF)

    width = max(len(label) for label in labels)
    print(f"{'':{width}}  " + " ".join(f"{i:>6}" for i in range(len(labels))))
    for i, label in enumerate(labels):
        print(f"{label:{width}}  " + " ".join(f"{v:6.4f}" for v in values[i]) + f"  {i}")
    size = sum(col.lengths) / 1e6
    print(f"\n{len(files)} genomes ({size:.1f} Mbp), Mash distances with k={args.k}, {args.num_hashes} hashes, "
          f"MurmurHash3 seed 42 (Mash's hash)")
    print(f"kavrine_sketch: sketch + all pairs in {elapsed:.2f} s on {args.threads} thread(s), "
          f"peak memory of this process {memory:.0f} MB (Python and NumPy included)")

    if not args.no_mash:
        if shutil.which("mash") is None:
            print("mash is not installed (Debian package mash): no side-by-side run")
        else:
            with tempfile.TemporaryDirectory() as work:
                rows, mash_elapsed = run_mash(files, args.k, args.num_hashes, args.threads, work)
            same = 0
            for n in range(len(pairs)):
                i, j = int(pairs.query[n]), int(pairs.reference[n])
                ours = (f"{pairs.distance[n]:.6g}", f"{pairs.pvalue[n]:.6g}", f"{pairs.shared[n]}/{pairs.total[n]}")
                for key in ((str(files[i]), str(files[j])), (str(files[j]), str(files[i]))):
                    distance, pvalue, shared = rows[key]
                    same += ours == (f"{float(distance):.6g}", f"{float(pvalue):.6g}", shared)
            print(f"mash sketch + mash dist: {mash_elapsed:.2f} s on {args.threads} thread(s), "
                  f"peak memory {peak_mb(resource.RUSAGE_CHILDREN):.0f} MB; "
                  f"kavrine {mash_elapsed / elapsed:.1f}x faster")
            print(f"identical to Mash's printed digits: {same} of {2 * len(pairs)} pairs "
                  "(distance, p-value, shared hashes)")
            if same != 2 * len(pairs):
                print("WARNING: kavrine and Mash disagree")
                return 1

    separated = all(
        max(values[i][j] for j in range(len(files)) if species[j] == species[i] and j != i)
        < min(values[i][j] for j in range(len(files)) if species[j] != species[i])
        for i in range(len(files))
        if species.count(species[i]) > 1
    )
    print("species separate cleanly" if separated else "WARNING: species do not separate")
    return 0 if separated else 1


if __name__ == "__main__":
    sys.exit(main())
