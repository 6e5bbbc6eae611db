"""The cost of interruptible long calls when nothing interrupts them: this build against a build
without interruption points, in one run.

Each long call polls for signals (a countdown per block of work, a clock read every few hundred
thousand units, the interpreter's handlers every 20 ms) and the pairwise stage hands out shorter
ranges. This measures whether any of that shows: the same calls timed with the module of this
build and with a module built from the commit before the change (`--baseline`, a build
directory), alternating between the two in every round, each measurement in a fresh subprocess
that reports the best of a few repetitions. The figures are the ratios of the medians over the
rounds (this build / baseline), of wall time and of processor time; 1.00 means no cost. The
deterministic results (alignments and profiles) are also compared between the two by digest.

Calls: sketching of a few long records, the pairwise stage of many short ones (two workers), the
full matrix as bytes, local and global alignment of 20 kbp, the k-mer profile of an E. coli
genome (MG1655 from the ragout examples, or random bases of the same length). A last row times
the local alignment on the main thread while another Python thread runs bytecode: there taking
the interpreter lock back for a poll waits up to the interpreter's switch interval, which is why
such polls are spaced 100 ms apart.

Build the baseline once, outside the source tree:

    git archive f807b69 | tar -x -C /tmp/kavrine-baseline
    cmake -S /tmp/kavrine-baseline -B /tmp/kavrine-baseline/build -G Ninja \\
        -DCMAKE_BUILD_TYPE=Release -DKAVRINE_BUILD_TESTS=OFF
    cmake --build /tmp/kavrine-baseline/build -j2
    python bench/bench_interrupt.py --baseline /tmp/kavrine-baseline/build --build build
"""

import argparse
import gzip
import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

ECOLI = "/usr/share/doc/ragout/examples/E.Coli/references/MG1655-K12.fasta.gz"
ECOLI_LENGTH = 4_641_652
_DNA_TABLE = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)


def random_dna(rng, length):
    return rng.randbytes(length).translate(_DNA_TABLE)


def fasta(records):
    return b"".join(b">r%d\n%s\n" % (i, seq) for i, seq in enumerate(records))


def ecoli_sequence():
    """The MG1655 chromosome as one sequence, or random bases of its length."""
    try:
        with gzip.open(ECOLI, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError:
        return random_dna(random.Random(7), ECOLI_LENGTH)
    return b"".join(line.strip() for line in lines if not line.startswith(b">"))


LABELS = {
    "sketch": "jaccard_matrix, 4 x 8 Mbp (sketching)",
    "pairs": "mash_matrix, 1,500 x 2 kbp (pairwise, 2 workers)",
    "bytes": "jaccard_matrix_bytes, 4,000 x 300 bp, 64 hashes",
    "local": "align_local, 20 kbp x 20 kbp",
    "global": "align_global, 20 kbp x 20 kbp",
    "profile": "kmer_profile_json, E. coli (4.6 Mbp)",
    "local_contended": "align_local, 20 kbp, a Python thread busy",
}


def make_call(name):
    """The call of one workload; its inputs are the same in every process."""
    import kavrine

    rng = random.Random(2024)
    if name == "sketch":
        data = fasta([random_dna(rng, 8_000_000) for _ in range(4)])
        return lambda: kavrine.jaccard_matrix(data)
    if name == "pairs":
        data = fasta([random_dna(rng, 2000) for _ in range(1500)])
        return lambda: kavrine.mash_matrix(data)
    if name == "bytes":
        data = fasta([random_dna(rng, 300) for _ in range(4000)])
        return lambda: kavrine.jaccard_matrix_bytes(data, 15, 64)
    if name in ("local", "global", "local_contended"):
        query, target = random_dna(rng, 20000), random_dna(rng, 20000)
        align = kavrine.align_global if name == "global" else kavrine.align_local
        return lambda: align(query, target)
    if name == "profile":
        seq = ecoli_sequence()
        return lambda: kavrine.kmer_profile_json(seq)
    raise ValueError(name)


def digest(result):
    """A digest of a deterministic result, None for matrices (their hash keys differ per process)."""
    if isinstance(result, (str, dict)):
        return hashlib.sha256(json.dumps(result, sort_keys=True).encode()).hexdigest()[:16]
    return None


def worker(name, repeats):
    call = make_call(name)
    stop = threading.Event()
    if name == "local_contended":
        def spin():
            x = 0
            while not stop.is_set():
                x += 1
        threading.Thread(target=spin, daemon=True).start()
    result = call()  # warm-up: the pool's threads, first-touch of the allocator's memory
    best, best_cpu = float("inf"), float("inf")
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        call()
        best = min(best, time.perf_counter() - start)
        best_cpu = min(best_cpu, time.process_time() - start_cpu)
    stop.set()
    print(json.dumps({"seconds": best, "cpu": best_cpu, "digest": digest(result)}))


def measure(build_dir, name, repeats):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build_dir), KAVRINE_NUM_THREADS="2")
    out = subprocess.run([sys.executable, __file__, "--worker", name, "--repeats", str(repeats)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=False, help="build directory of the baseline module")
    parser.add_argument("--build", default="build", help="build directory of this module")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--calls", nargs="+",
                        default=["sketch", "pairs", "bytes", "local", "global", "profile",
                                 "local_contended"])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.repeats)
        return
    if not args.baseline:
        parser.error("--baseline is required")

    sides = {"baseline": args.baseline, "this build": args.build}
    print(f"{'call':<50} {'baseline s':>10} {'this s':>7} {'ratio':>6} {'CPU ratio':>9}  results")
    for name in args.calls:
        times = {side: [] for side in sides}
        cpu = {side: [] for side in sides}
        digests = {side: set() for side in sides}
        for r in range(args.rounds):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for side in order:
                figures = measure(sides[side], name, args.repeats)
                times[side].append(figures["seconds"])
                cpu[side].append(figures["cpu"])
                digests[side].add(figures["digest"])
        base = statistics.median(times["baseline"])
        this = statistics.median(times["this build"])
        # Processor time is steadier than wall time on a shared machine; with a busy Python thread
        # it counts that thread too, and only the wall time means anything.
        cpu_ratio = ("-" if name == "local_contended" else
                     f"{statistics.median(cpu['this build']) / statistics.median(cpu['baseline']):.3f}")
        same = ("identical" if digests["baseline"] == digests["this build"] != {None}
                else "n/a (per-process hash keys)" if digests["baseline"] == {None}
                else "DIFFERENT")
        print(f"{LABELS[name]:<50} {base:>10.3f} {this:>7.3f} {this / base:>6.3f} {cpu_ratio:>9}  "
              f"{same}", flush=True)


if __name__ == "__main__":
    main()
