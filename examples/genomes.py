"""Mash distance matrix of the bacterial reference genomes shipped by Debian's ragout-examples.

    python examples/genomes.py [DIR] [--jaccard] [-k 21] [-s 1024]

Each genome file (all its records joined by a single N, so that no k-mer spans two contigs) is one
row. The matrix is printed with the species and strain names; a final line checks that every genome
is closer to the genomes of its own species than to any genome of another species.
"""
import argparse
import gzip
import pathlib
import sys
import time

import kavrine

DEFAULT_DIR = "/usr/share/doc/ragout/examples"


def read_genome(path):
    """The sequence lines of a (gzipped) FASTA file, records joined by N."""
    opener = gzip.open if path.suffix == ".gz" else open
    records, current = [], []
    with opener(path, "rb") as handle:
        for line in handle:
            if line.startswith(b">"):
                if current:
                    records.append(b"".join(current))
                current = []
            else:
                current.append(line.strip())
    if current:
        records.append(b"".join(current))
    return b"N".join(records)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", nargs="?", default=DEFAULT_DIR)
    parser.add_argument("--jaccard", action="store_true", help="Jaccard instead of Mash distances")
    parser.add_argument("-k", type=int, default=21)
    parser.add_argument("-s", "--num-hashes", type=int, default=1024)
    args = parser.parse_args(argv)

    files = sorted(pathlib.Path(args.directory).glob("*/references/*.fasta*"))
    if not files:
        sys.exit(f"no genomes under {args.directory}: install Debian's ragout-examples package")
    labels, chunks, species = [], [], []
    for path in files:
        name = path.name.split(".fasta")[0]
        labels.append(f"{path.parent.parent.name}/{name}")
        species.append(path.parent.parent.name)
        chunks.append(b">" + labels[-1].encode() + b"\n" + read_genome(path) + b"\n")
    fasta = b"".join(chunks)

    start = time.perf_counter()
    compute = kavrine.jaccard_matrix if args.jaccard else kavrine.mash_matrix
    matrix = compute(fasta, k=args.k, num_hashes=args.num_hashes)
    elapsed = time.perf_counter() - start
    values = matrix.to_numpy()

    width = max(len(label) for label in matrix.labels)
    print(f"{'':{width}}  " + " ".join(f"{i:>6}" for i in range(matrix.n)))
    for i, label in enumerate(matrix.labels):
        print(f"{label:{width}}  " + " ".join(f"{v:6.4f}" for v in values[i]) + f"  {i}")
    print(f"\n{matrix.n} genomes, {len(fasta) / 1e6:.1f} MB of FASTA, "
          f"{'Jaccard' if args.jaccard else 'Mash'} distances with k={args.k}, "
          f"{args.num_hashes} hashes: {elapsed:.2f} s")

    separated = all(
        max(values[i][j] for j in range(matrix.n) if species[j] == species[i] and j != i)
        < min(values[i][j] for j in range(matrix.n) if species[j] != species[i])
        for i in range(matrix.n)
        if species.count(species[i]) > 1
    )
    print("species separate cleanly" if separated else "WARNING: species do not separate")
    return 0 if separated else 1


if __name__ == "__main__":
    sys.exit(main())
