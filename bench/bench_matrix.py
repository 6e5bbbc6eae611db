"""Sketching, all-pairs and memory of the matrix functions against Mash and sourmash.

One run, one command:  PYTHONPATH=build python bench/bench_matrix.py
(or with kavrine installed). Generated FASTA files go to bench/data/ and are reused.

1. Sketching: jaccard_matrix on one FASTA of 100 records x 1 Mbp (sketching dominates) against
   `mash sketch -i -k 21 -s 1024 -p 1` on the same file. Target <= 0.2x.
2. All pairs, end to end: 5,000 records x 10 kbp, jaccard_matrix against `mash sketch -i -p 2`
   followed by `mash triangle -p 2`, and against `sourmash sketch dna -p k=21,num=1024
   --singleton` followed by `sourmash compare -p 2`. Targets <= 0.1x both.
3. Memory: peak RSS (VmHWM of a child process, above the interpreter with kavrine imported) of
   jaccard_matrix on 20,000 records x 2 kbp, against 1.1 x input + 8 bytes x pairs + the sketches
   (8 bytes x (min(1024, windows) + 1) per record). bench_memory.py has more cases.

Every figure is measured in this run. The sketching part reports the jaccard_matrix call alone
(the function under test takes bytes) and also with the file read; the all-pairs part includes the
read. Options:
--pairs-records N and --memory-records N shrink the second and third parts for a quick look;
--skip-sourmash leaves sourmash out (its compare step takes minutes at 5,000 records).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def write_fasta(path, sequences):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        for name, seq in sequences:
            f.write(b">" + name.encode() + b"\n")
            for i in range(0, len(seq), 80):
                f.write(seq[i:i + 80] + b"\n")
    os.replace(tmp, path)


def random_bases(rng, n):
    return np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, n)].tobytes()


def mutate(rng, seq, rate):
    arr = np.frombuffer(seq, np.uint8).copy()
    where = rng.random(arr.size) < rate
    arr[where] = np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, int(where.sum()))]
    return arr.tobytes()


def families(path, records, length, family_size, seed):
    """Records in families: mutated copies (0 to 5% of positions) of one random ancestor each."""
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed)

    def gen():
        ancestor = b""
        for i in range(records):
            if i % family_size == 0:
                ancestor = random_bases(rng, length)
            yield f"r{i}", mutate(rng, ancestor, rng.uniform(0.0, 0.05))

    write_fasta(path, gen())
    return path


def unrelated(path, records, length, seed):
    if os.path.exists(path):
        return path
    rng = np.random.default_rng(seed)
    write_fasta(path, ((f"chr{i}", random_bases(rng, length)) for i in range(records)))
    return path


def run(cmd, cwd):
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def kavrine_time(path):
    """Seconds to read the file and seconds of the jaccard_matrix call alone, and the matrix size."""
    import kavrine

    start = time.perf_counter()
    with open(path, "rb") as f:
        data = f.read()
    read = time.perf_counter() - start
    start = time.perf_counter()
    m = kavrine.jaccard_matrix(data, 21, 1024)
    call = time.perf_counter() - start
    return read, call, m.n


def ratio_line(label, ours, peer, target):
    r = ours / peer
    verdict = "ok" if r <= target else "above target"
    print(f"  {label:<52} kavrine {ours:8.3f} s   peer {peer:8.3f} s   ratio {r:6.3f}x "
          f"(target <= {target}x, {verdict})")


def part_sketching(work, repeat=3):
    path = unrelated(os.path.join(DATA, "sketch_100x1Mbp.fa"), 100, 1_000_000, 1)
    # Best of `repeat` for both tools: one sketching run is short enough to be noisy here.
    runs = [kavrine_time(path) for _ in range(repeat)]
    assert all(n == 100 for _, _, n in runs)
    call = min(c for _, c, _ in runs)
    with_read = min(r + c for r, c, _ in runs)
    mash = min(run(["mash", "sketch", "-i", "-k", "21", "-s", "1024", "-p", "1", "-o",
                    os.path.join(work, "sk"), path], work) for _ in range(repeat))
    print(f"1. sketching, 100 records x 1 Mbp (best of {repeat})")
    ratio_line("jaccard_matrix call vs mash sketch -p 1", call, mash, 0.2)
    ratio_line("file read + jaccard_matrix vs mash sketch", with_read, mash, 0.2)


def part_all_pairs(work, records, skip_sourmash):
    path = families(os.path.join(DATA, f"pairs_{records}x10kbp.fa"), records, 10_000, 50, 2)
    read, call, n = kavrine_time(path)
    assert n == records
    ours = read + call
    mash = run(["mash", "sketch", "-i", "-k", "21", "-s", "1024", "-p", "2", "-o",
                os.path.join(work, "pairs"), path], work)
    mash += run(["mash", "triangle", "-p", "2", os.path.join(work, "pairs.msh")], work)
    pairs = records * (records - 1) // 2
    print(f"2. all pairs, {records} records x 10 kbp ({pairs} pairs)")
    ratio_line("file read + jaccard_matrix vs mash sketch + triangle", ours, mash, 0.1)
    if skip_sourmash:
        print("  sourmash skipped")
        return
    sig = os.path.join(work, "pairs.sig.zip")
    sour = run(["sourmash", "-q", "sketch", "dna", "-p", "k=21,num=1024", "--singleton", path,
                "-o", sig], work)
    sour += run(["sourmash", "-q", "compare", "-p", "2", "-k", "21", sig, "-o",
                 os.path.join(work, "pairs.cmp")], work)
    ratio_line("file read + jaccard_matrix vs sourmash sketch + compare", ours, sour, 0.1)


MEMORY_CHILD = """
import os, sys, time
import kavrine
def peak():  # this process's own high-water mark (ru_maxrss keeps the spawning parent's)
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
interpreter = peak()
fd = os.open(sys.argv[1], os.O_RDONLY)
data = os.read(fd, os.fstat(fd).st_size)  # one allocation of the file's size
os.close(fd)
start = time.perf_counter()
m = kavrine.jaccard_matrix(data)
elapsed = time.perf_counter() - start
print(m.n, peak() - interpreter, elapsed)
"""


def part_memory(records):
    path = families(os.path.join(DATA, f"memory_{records}x2kbp.fa"), records, 2_000, 100, 3)
    size = os.path.getsize(path)
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path], check=True,
                         capture_output=True, text=True).stdout.split()
    n, peak, elapsed = int(out[0]), int(out[1]), float(out[2])
    assert n == records
    pairs = records * (records - 1) // 2
    bound = 1.1 * size + 8 * pairs + records * 8 * (min(1024, 2_000 - 20) + 1)
    verdict = "ok" if peak <= bound else "above target"
    print(f"3. memory, {records} records x 2 kbp ({pairs} pairs, input {size / 1e6:.1f} MB, "
          f"call {elapsed:.1f} s)")
    print(f"  peak RSS above the interpreter {peak / 1e9:.3f} GB   bound 1.1 x input + 8 B x pairs + "
          f"sketches {bound / 1e9:.3f} GB   ratio {peak / bound:.3f} ({verdict})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs-records", type=int, default=5000)
    parser.add_argument("--memory-records", type=int, default=20000)
    parser.add_argument("--skip-sourmash", action="store_true")
    args = parser.parse_args()
    for tool in ("mash",) + (() if args.skip_sourmash else ("sourmash",)):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found on PATH")
    os.makedirs(DATA, exist_ok=True)
    import kavrine

    threads = os.environ.get("KAVRINE_NUM_THREADS", "CPUs available")
    print(f"kavrine {kavrine.__version__} from {os.path.dirname(kavrine.__file__)}, "
          f"pool: {threads}; cpus {len(os.sched_getaffinity(0))}; python {sys.version.split()[0]}")
    with tempfile.TemporaryDirectory() as work:
        part_sketching(work)
        part_all_pairs(work, args.pairs_records, args.skip_sourmash)
    part_memory(args.memory_records)


if __name__ == "__main__":
    main()
