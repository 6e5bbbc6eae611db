"""A real kavrine_sketch session on the 16 bacterial genomes of Debian's ragout-examples.

Sketches the genomes (seeded: the same values in every process), saves the collection, loads it in a
second process and checks the values are identical, compares all pairs on Mash's scale with
p-values, queries one genome against the collection, and screens a simulated read set (reads of
three of the genomes plus unrelated sequence) for the genomes it contains.

    python examples/sketch_session.py [OUTPUT_FOLDER]
"""
import glob
import gzip
import os
import random
import subprocess
import sys
import tempfile

import kavrine_sketch as ks

GENOMES = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz"))


def main() -> None:
    if not GENOMES:
        sys.exit("install Debian's ragout-examples first (apt-get install ragout-examples)")
    folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="kavrine-sketch-")
    os.makedirs(folder, exist_ok=True)

    col = ks.sketch(GENOMES, k=21, num_hashes=1024)
    print(col)
    path = os.path.join(folder, "genomes.ksk")
    col.save(path)
    print(f"saved {path} ({os.path.getsize(path)} bytes)")

    # Another process loads the file and prints a digest of every hash: identical values.
    script = ("import hashlib, sys, kavrine_sketch as ks; c = ks.load(sys.argv[1]); "
              "print(hashlib.sha256(c.all_hashes.tobytes()).hexdigest())")
    theirs = subprocess.run([sys.executable, "-c", script, path], check=True, capture_output=True,
                            text=True).stdout.strip()
    import hashlib
    ours = hashlib.sha256(col.all_hashes.tobytes()).hexdigest()
    print(f"values identical in another process: {theirs == ours}")

    pairs = ks.pairs(col, max_distance=0.05)
    print(f"\nall pairs within Mash distance 0.05 ({len(pairs)} of {len(col) * (len(col) - 1) // 2}):")
    for q, r, d, p, s, t in zip(pairs.query, pairs.reference, pairs.distance, pairs.pvalue,
                                pairs.shared, pairs.total):
        print(f"  {col.names[q]:<16} {col.names[r]:<16} {d:.4f}  p={p:.3g}  {s}/{t}")

    query = col[2:3]
    near = ks.pairs(query, col, top_k=3)
    print(f"\nnearest to {query.names[0]}:")
    for r, d in zip(near.reference, near.distance):
        print(f"  {col.names[r]:<16} {d:.4f}")

    reads = os.path.join(folder, "reads.fq.gz")
    simulate_reads(reads)
    result = ks.screen(col, reads)
    print(f"\nscreen of {os.path.basename(reads)} (identity, shared, median multiplicity, p-value):")
    for i in range(len(result)):
        if result.shared[i] == 0:
            break
        name = col.names[result.reference[i]]
        print(f"  {result.identity[i]:.4f}  {result.shared[i]}/{result.total[i]}  "
              f"{result.median_multiplicity[i]}  {result.pvalue[i]:.3g}  {name}")


def simulate_reads(path: str) -> None:
    """150 bp reads: 2x of one genome, 1x and 0.3x of two others, and 2,000 unrelated reads."""
    rng = random.Random(7)
    reads = []
    for genome, coverage in ((GENOMES[1], 2.0), (GENOMES[9], 1.0), (GENOMES[14], 0.3)):
        with gzip.open(genome, "rb") as f:
            seq = b"".join(line.strip() for line in f if not line.startswith(b">"))
        for _ in range(int(len(seq) * coverage / 150)):
            at = rng.randrange(len(seq) - 150)
            reads.append(seq[at:at + 150])
    unrelated = bytes(rng.choice(b"ACGT") for _ in range(300_000))
    for _ in range(2000):
        at = rng.randrange(len(unrelated) - 150)
        reads.append(unrelated[at:at + 150])
    rng.shuffle(reads)
    with gzip.open(path, "wb", compresslevel=1) as f:
        for i, read in enumerate(reads):
            f.write(b"@read%d\n%s\n+\n%s\n" % (i, read, b"I" * len(read)))


if __name__ == "__main__":
    main()
