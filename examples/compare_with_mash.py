"""Compare kavrine's mash_matrix with Mash's own distances on the ragout-examples genomes.

    python examples/compare_with_mash.py [DIR] [-k 21] [-s 1024]

Needs the `mash` program (Debian package mash). Prints both distances per pair, the Spearman rank
correlation of the two sets (all pairs, and related pairs only) and the mean ratio of kavrine's to
Mash's distance over related pairs (see the README, "What the distances mean").
"""
import argparse
import math
import pathlib
import shutil
import subprocess
import sys
import tempfile

import kavrine

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from genomes import DEFAULT_DIR, read_genome  # noqa: E402


def ranks(values):
    order = sorted(range(len(values)), key=values.__getitem__)
    result = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for t in range(i, j + 1):
            result[order[t]] = (i + j) / 2 + 1  # ties share their mean rank
        i = j + 1
    return result


def pearson(x, y):
    mx, my = sum(x) / len(x), sum(y) / len(y)
    sxy = sum((a - mx) * (b - my) for a, b in zip(x, y))
    sx = math.sqrt(sum((a - mx) ** 2 for a in x))
    sy = math.sqrt(sum((b - my) ** 2 for b in y))
    return sxy / (sx * sy)


def spearman(x, y):
    return pearson(ranks(x), ranks(y))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", nargs="?", default=DEFAULT_DIR)
    parser.add_argument("-k", type=int, default=21)
    parser.add_argument("-s", "--num-hashes", type=int, default=1024)
    args = parser.parse_args(argv)
    if shutil.which("mash") is None:
        sys.exit("mash is not installed (Debian package mash)")
    files = sorted(pathlib.Path(args.directory).glob("*/references/*.fasta*"))
    if not files:
        sys.exit(f"no genomes under {args.directory}")
    labels = [f"{p.parent.parent.name}/{p.name.split('.fasta')[0]}" for p in files]

    fasta = b"".join(b">" + lab.encode() + b"\n" + read_genome(p) + b"\n" for lab, p in zip(labels, files))
    ours = kavrine.mash_matrix(fasta, k=args.k, num_hashes=args.num_hashes).to_numpy()

    with tempfile.TemporaryDirectory() as tmp:
        sketch = pathlib.Path(tmp) / "genomes"
        subprocess.run(["mash", "sketch", "-k", str(args.k), "-s", str(args.num_hashes), "-o", str(sketch),
                        *map(str, files)], check=True, capture_output=True)
        out = subprocess.run(["mash", "dist", f"{sketch}.msh", f"{sketch}.msh"], check=True,
                             capture_output=True, text=True).stdout
    index = {str(p): i for i, p in enumerate(files)}
    theirs = {}
    for line in out.splitlines():
        ref, query, dist, _p, _shared = line.split("\t")
        theirs[(index[ref], index[query])] = float(dist)

    pairs = [(i, j) for i in range(len(files)) for j in range(i + 1, len(files))]
    x = [float(ours[i][j]) for i, j in pairs]
    y = [theirs[(i, j)] for i, j in pairs]
    print(f"{'pair':<60} {'kavrine':>9} {'mash':>9}")
    for (i, j), a, b in zip(pairs, x, y):
        print(f"{labels[i] + ' ~ ' + labels[j]:<60} {a:9.5f} {b:9.5f}")
    print(f"\n{len(pairs)} pairs; Spearman rank correlation, all pairs: {spearman(x, y):.4f}")
    # Pairs of different species are saturated: Mash says 1.0, kavrine 1.0 or, after one chance
    # match among 1024 hashes, 0.297. The ranks that carry information are those of related pairs.
    related = [(a, b) for a, b in zip(x, y) if b < 1]
    rx, ry = [a for a, _ in related], [b for _, b in related]
    ratios = [a / b for a, b in related if b > 0]
    print(f"related pairs (mash distance < 1): {len(related)}; Spearman {spearman(rx, ry):.4f}; "
          f"mean kavrine/mash ratio {sum(ratios) / len(ratios):.3f}")


if __name__ == "__main__":
    main()
