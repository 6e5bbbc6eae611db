"""Peak memory of the matrix functions and of kmer_profile_json, and the speed that comes with it.

One run, one command:  PYTHONPATH=build python bench/bench_memory.py [--baseline DIR] [--quick]

Every memory figure is the peak RSS (VmHWM) of a child process that imports kavrine, reads its
input from a file in bench/data/ (one allocation of the file's size) and makes one call.

1. Matrix functions: jaccard_matrix on 100 records x 1 Mbp and on 20,000 records x 2 kbp (80-column
   lines). Bound: 1.1 x input + 8 B x pairs + the sketches (8 B x (min(num_hashes, windows) + 1)
   per record). Reported: the peak above the interpreter with kavrine imported (measured in the
   child before it reads the input; about 15 MB) against the bound, target <= 1.
2. kmer_profile_json (k = 21) on a low-complexity 500 Mbp input (a random 1 kbp unit repeated) and
   on 50 Mbp of random sequence. The call's own memory (peak minus the RSS just before the call,
   which holds the interpreter and the input) against 64 MB + 24 B x distinct k-mers + the output
   text, counted twice (the core's text and the Python str it is copied into). Target <= 1.
3. kmer_profile_json on E. coli K-12 (4.6 Mbp, ragout-examples) against `jellyfish count -m 21 -C
   -t 1 -s 10M` + `jellyfish dump -c` (target <= 0.5), and with --baseline against that build
   (target: not slower, ratio <= 1). Best of several runs, alternated.
4. Sketching per base: jaccard_matrix on one 1 GB periodic line (a random 1 kbp unit) against 200
   Mbp of random sequence; target: low complexity at least half as fast (ratio <= 2). With
   --baseline, also the sketching figure of bench_matrix.py (100 x 1 Mbp) against that build.

--baseline DIR: a directory holding another build's kavrine module (for instance the branch point,
built in a git worktree); its figures are measured in this run, alternated with ours.
--quick: inputs a tenth of the size (20 x 1 Mbp, 2,000 x 2 kbp, 50 and 5 Mbp, 100 and 20 Mbp).
"""
import argparse
import gzip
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
ECOLI = Path("/usr/share/doc/ragout/examples/E.Coli/references/MG1655-K12.fasta.gz")
DNA = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
MB = 1e6

# The child: imports kavrine from argv[1], reads argv[3], calls as argv[2] says, prints figures.
CHILD = r"""
import resource, sys, time
sys.path.insert(0, sys.argv[1])
import kavrine
what, path = sys.argv[2], sys.argv[3]
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
def peak():  # this process's own high-water mark (ru_maxrss keeps the spawning parent's)
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
interpreter = peak()
import os
fd = os.open(path, os.O_RDONLY)
data = os.read(fd, os.fstat(fd).st_size)  # one allocation of the file's size
os.close(fd)
before = rss()
assert peak() <= before + (1 << 20)
start = time.perf_counter()
if what == "matrix":
    result = kavrine.jaccard_matrix(data)
    size = result.n
else:
    result = kavrine.kmer_profile_json(data, 21)
    size = result.count(":")
    size = f"{size} {len(result)}"
elapsed = time.perf_counter() - start
print(peak(), before, interpreter, elapsed, size)
"""


def child(module_dir, what, path):
    out = subprocess.run([sys.executable, "-c", CHILD, str(module_dir), what, str(path)],
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1]), int(out[2]), float(out[3]), out[4:]


def write_records(path, records, length, seed):
    """`records` random records of `length` bases, 80-column lines."""
    if path.exists():
        return path
    rng = random.Random(seed)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        for i in range(records):
            seq = rng.randbytes(length).translate(DNA)
            f.write(f">r{i}\n".encode())
            f.write(b"\n".join(seq[j:j + 80] for j in range(0, length, 80)) + b"\n")
    tmp.rename(path)
    return path


def write_bytes(path, make):
    if not path.exists():
        tmp = path.with_suffix(".tmp")
        tmp.write_bytes(make())
        tmp.rename(path)
    return path


def periodic(length, seed):
    unit = random.Random(seed).randbytes(1000).translate(DNA)
    return (unit * (length // 1000 + 1))[:length]


def verdict(ratio, target):
    return "ok" if ratio <= target else "above target"


def part_matrix(module, scale):
    print("1. matrix functions: peak RSS against 1.1 x input + 8 B x pairs + sketches")
    for records, length in ((max(2, 100 // scale), 1_000_000), (20_000 // scale, 2_000)):
        path = write_records(DATA / f"memory_{records}x{length}.fa", records, length, 7)
        size = path.stat().st_size
        peak, _, interpreter, elapsed, out = child(module, "matrix", path)
        assert int(out[0]) == records
        pairs = records * (records - 1) // 2
        sketches = records * 8 * (min(1024, length - 20) + 1)
        bound = 1.1 * size + 8 * pairs + sketches
        used = peak - interpreter
        print(f"  {records} x {length} bp: input {size / MB:.1f} MB, pairs {8 * pairs / MB:.1f} MB, "
              f"sketches {sketches / MB:.1f} MB, call {elapsed:.2f} s")
        print(f"    peak {used / MB:8.1f} MB above the interpreter ({interpreter / MB:.1f} MB with kavrine "
              f"imported)   bound {bound / MB:8.1f} MB   ratio {used / bound:.3f} ({verdict(used / bound, 1.0)})")


def part_profile_memory(module, scale):
    print("2. kmer_profile_json: the call's memory against 64 MB + 24 B x distinct + 2 x text")
    inputs = (
        ("low-complexity (1 kbp unit)", DATA / f"profile_periodic_{500 // scale}M.txt",
         lambda: periodic(500_000_000 // scale, 11)),
        ("random", DATA / f"profile_random_{50 // scale}M.txt",
         lambda: random.Random(12).randbytes(50_000_000 // scale).translate(DNA)),
    )
    for name, path, make in inputs:
        write_bytes(path, make)
        peak, before, _, elapsed, out = child(module, "profile", path)
        distinct, text = int(out[0]), int(out[1])
        used = peak - before
        bound = 64 * 2**20 + 24 * distinct + 2 * text
        print(f"  {name} {path.stat().st_size / MB:.0f} Mbp: {distinct} distinct, text {text / MB:.1f} MB, "
              f"call {elapsed:.2f} s")
        print(f"    call's memory {used / MB:8.1f} MB   bound {bound / MB:8.1f} MB   "
              f"ratio {used / bound:.3f} ({verdict(used / bound, 1.0)})   (peak RSS {peak / MB:.0f} MB)")


PROFILE_TIMER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import kavrine
with open(sys.argv[2], "rb") as f:
    seq = f.read()
best = float("inf")
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    kavrine.kmer_profile_json(seq, 21)
    best = min(best, time.perf_counter() - start)
print(best)
"""


def profile_seconds(module, path, repeat=3):
    return float(subprocess.run([sys.executable, "-c", PROFILE_TIMER, str(module), str(path), str(repeat)],
                                check=True, capture_output=True, text=True).stdout)


def jellyfish_seconds(path, work):
    fasta = Path(work) / "ecoli.fa"
    fasta.write_bytes(b">ecoli\n" + path.read_bytes() + b"\n")
    db = Path(work) / "ecoli.jf"
    start = time.perf_counter()
    subprocess.run(["jellyfish", "count", "-m", "21", "-C", "-t", "1", "-s", "10M", "-o", str(db),
                    str(fasta)], check=True)
    with open(os.devnull, "wb") as null:
        subprocess.run(["jellyfish", "dump", "-c", str(db)], check=True, stdout=null)
    return time.perf_counter() - start


def part_profile_speed(module, baseline, rounds):
    if not ECOLI.exists() or shutil.which("jellyfish") is None:
        print("3. E. coli profile: skipped (needs ragout-examples and jellyfish)")
        return
    with gzip.open(ECOLI, "rb") as f:
        lines = f.read().split(b"\n")
    path = write_bytes(DATA / "ecoli_sequence.txt", lambda: b"".join(line.strip() for line in lines[1:]))
    ours, peer, base = [], [], []
    with tempfile.TemporaryDirectory() as work:
        for _ in range(rounds):
            ours.append(profile_seconds(module, path))
            peer.append(jellyfish_seconds(path, work))
            if baseline:
                base.append(profile_seconds(baseline, path))
    print(f"3. kmer_profile_json on E. coli K-12 ({path.stat().st_size / MB:.2f} Mbp), best of {rounds} rounds")
    print(f"  kavrine {min(ours) * 1e3:8.1f} ms   jellyfish count + dump {min(peer) * 1e3:8.1f} ms   "
          f"ratio {min(ours) / min(peer):.3f} (target <= 0.5, {verdict(min(ours) / min(peer), 0.5)})")
    if baseline:
        print(f"  baseline {min(base) * 1e3:7.1f} ms   ratio ours/baseline {min(ours) / min(base):.3f} "
              f"(target <= 1, {verdict(min(ours) / min(base), 1.0)})")


SKETCH_TIMER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import kavrine
with open(sys.argv[2], "rb") as f:
    data = f.read()
best = float("inf")
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    kavrine.jaccard_matrix(data)
    best = min(best, time.perf_counter() - start)
print(best, len(data))
"""


def sketch_ns_per_base(module, path, repeat):
    best, size = subprocess.run([sys.executable, "-c", SKETCH_TIMER, str(module), str(path), str(repeat)],
                                check=True, capture_output=True, text=True).stdout.split()
    return float(best) / int(size) * 1e9, float(best)


def part_sketch_speed(module, baseline, scale):
    low = write_bytes(DATA / f"sketch_periodic_line_{1000 // scale}M.fa",
                      lambda: b">periodic\n" + periodic(1_000_000_000 // scale, 13) + b"\n")
    rnd = write_bytes(DATA / f"sketch_random_{200 // scale}M.fa",
                      lambda: b">random\n" + random.Random(14).randbytes(200_000_000 // scale).translate(DNA) + b"\n")
    low_ns, low_s = sketch_ns_per_base(module, low, 2)
    rnd_ns, rnd_s = sketch_ns_per_base(module, rnd, 2)
    print("4. sketching speed per base (jaccard_matrix, one record)")
    print(f"  periodic line {low.stat().st_size / MB:6.0f} MB: {low_s:6.2f} s {low_ns:6.2f} ns/base   "
          f"random {rnd.stat().st_size / MB:.0f} MB: {rnd_s:6.2f} s {rnd_ns:6.2f} ns/base   "
          f"ratio {low_ns / rnd_ns:.2f} (target <= 2, {verdict(low_ns / rnd_ns, 2.0)})")
    if baseline:
        records = write_records(DATA / f"memory_{max(2, 100 // scale)}x1000000.fa", max(2, 100 // scale),
                                1_000_000, 7)
        ours, base = [], []
        for _ in range(3):
            ours.append(sketch_ns_per_base(module, records, 1)[1])
            base.append(sketch_ns_per_base(baseline, records, 1)[1])
        print(f"  {records.name} (bench_matrix's sketching figure): ours {min(ours):.3f} s   "
              f"baseline {min(base):.3f} s   ratio {min(ours) / min(base):.3f} (target <= 1, "
              f"{verdict(min(ours) / min(base), 1.0)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="directory of another build's kavrine module")
    parser.add_argument("--quick", action="store_true", help="inputs a tenth of the size")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the E. coli timing")
    args = parser.parse_args()
    import kavrine

    module = Path(kavrine.__file__).resolve().parent
    baseline = Path(args.baseline).resolve() if args.baseline else None
    scale = 10 if args.quick else 1
    DATA.mkdir(parents=True, exist_ok=True)
    print(f"kavrine from {module}" + (f", baseline from {baseline}" if baseline else "")
          + f"; cpus {len(os.sched_getaffinity(0))}; python {sys.version.split()[0]}")
    part_matrix(module, scale)
    part_profile_memory(module, scale)
    part_profile_speed(module, baseline, args.rounds)
    part_sketch_speed(module, baseline, scale)


if __name__ == "__main__":
    main()
