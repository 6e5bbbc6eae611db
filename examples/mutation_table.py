"""How kavrine's distances follow the mutation rate, next to the exact Jaccard index and Mash.

    python examples/mutation_table.py [--length 1000000] [-k 21] [-s 1024]

A random genome is mutated at substitution rates 0.1 %, 1 % and 5 %; for each pair the table shows
the true rate, the exact Jaccard distance of the two canonical k-mer sets, kavrine's Jaccard and
Mash distances (mean over a few random seeds of the genome) and, when the `mash` program is
installed, Mash's own distance on the same two sequences.
"""
import argparse
import pathlib
import random
import shutil
import subprocess
import tempfile

import kavrine

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def canonical_kmers(seq, k):
    rc = seq.translate(COMPLEMENT)[::-1]
    n = len(seq)
    return {min(seq[i:i + k], rc[n - i - k:n - i]) for i in range(n - k + 1)}


def mutate(rng, seq, rate):
    out = list(seq)
    for i in range(len(out)):
        if rng.random() < rate:
            out[i] = rng.choice([b for b in "ACGT" if b != out[i]])
    return "".join(out)


def mash_distance(a, b, k, s):
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for name, seq in (("a", a), ("b", b)):
            path = pathlib.Path(tmp) / f"{name}.fa"
            path.write_text(f">{name}\n{seq}\n")
            paths.append(str(path))
        out = subprocess.run(["mash", "dist", "-k", str(k), "-s", str(s), *paths], check=True,
                             capture_output=True, text=True).stdout
    return float(out.split("\t")[2])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--length", type=int, default=1_000_000)
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("-k", type=int, default=21)
    parser.add_argument("-s", "--num-hashes", type=int, default=1024)
    args = parser.parse_args(argv)
    has_mash = shutil.which("mash") is not None
    print(f"genome {args.length} bp, k={args.k}, {args.num_hashes} hashes, mean of {args.seeds} genomes\n")
    print("| mutation rate | exact Jaccard distance | kavrine Jaccard | kavrine Mash | Mash |")
    print("| --- | --- | --- | --- | --- |")
    for rate in (0.001, 0.01, 0.05):
        rows = []
        for seed in range(args.seeds):
            rng = random.Random(seed)
            a = "".join(rng.choice("ACGT") for _ in range(args.length))
            b = mutate(rng, a, rate)
            ka, kb = canonical_kmers(a, args.k), canonical_kmers(b, args.k)
            exact = 1 - len(ka & kb) / len(ka | kb)
            fasta = f">a\n{a}\n>b\n{b}\n".encode()
            jac = kavrine.jaccard_matrix(fasta, args.k, args.num_hashes).to_numpy()[0, 1]
            mash = kavrine.mash_matrix(fasta, args.k, args.num_hashes).to_numpy()[0, 1]
            theirs = mash_distance(a, b, args.k, args.num_hashes) if has_mash else float("nan")
            rows.append((exact, jac, mash, theirs))
        mean = [sum(col) / len(col) for col in zip(*rows)]
        print(f"| {rate:.1%} | {mean[0]:.4f} | {mean[1]:.4f} | {mean[2]:.5f} | {mean[3]:.5f} |")


if __name__ == "__main__":
    main()
