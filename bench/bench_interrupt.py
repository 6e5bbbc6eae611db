"""The cost of interruptible long calls when nothing interrupts them: this build against a build
without interruption points, in one run.

Each long call polls for signals (a countdown per block of work, a clock read every few hundred
thousand units, the interpreter's handlers every 20 ms) and the pairwise stage hands out shorter
ranges. This measures whether any of that shows. Both modules are loaded side by side into this
process (each from its own shared object, with its own pool and hash keys) and the same calls on
the same inputs alternate between them, round after round, the order swapped every round; on a
machine shared with other work that is far steadier than separate processes. The figures are the
ratios of the medians over the rounds (this build / baseline), of wall time and of processor time
(all threads of the process); 1.00 means no cost. The deterministic results (alignments and
profiles) are compared between the two modules.

Calls: sketching of a few long records, the pairwise stage of many short ones (two workers), the
full matrix as bytes, local and global alignment of 20 kbp, the k-mer profile of an E. coli
genome (MG1655 from the ragout examples, or random bases of the same length). A last row times
the local alignment on the main thread while another Python thread runs bytecode: there taking
the interpreter lock back for a poll waits up to the interpreter's switch interval, which is why
such polls are spaced 100 ms apart (processor time counts the busy thread there, so only the wall
time means anything).

Build the baseline once, outside the source tree (f807b69: the commit before the change):

    mkdir /tmp/kavrine-baseline && git archive f807b69 | tar -x -C /tmp/kavrine-baseline
    cmake -S /tmp/kavrine-baseline -B /tmp/kavrine-baseline/build -G Ninja \\
        -DCMAKE_BUILD_TYPE=Release -DKAVRINE_BUILD_TESTS=OFF
    cmake --build /tmp/kavrine-baseline/build -j2
    KAVRINE_NUM_THREADS=2 python bench/bench_interrupt.py --baseline /tmp/kavrine-baseline/build
"""

import argparse
import glob
import gzip
import importlib.machinery
import importlib.util
import os
import random
import statistics
import threading
import time

ECOLI = "/usr/share/doc/ragout/examples/E.Coli/references/MG1655-K12.fasta.gz"
ECOLI_LENGTH = 4_641_652
_DNA_TABLE = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)

LABELS = {
    "sketch": "jaccard_matrix, 4 x 8 Mbp (sketching)",
    "pairs": "mash_matrix, 1,500 x 2 kbp (pairwise)",
    "bytes": "jaccard_matrix_bytes, 4,000 x 300 bp, 64 hashes",
    "local": "align_local, 20 kbp x 20 kbp",
    "global": "align_global, 20 kbp x 20 kbp",
    "profile": "kmer_profile_json, E. coli (4.6 Mbp)",
    "local_contended": "align_local, 20 kbp, a Python thread busy",
}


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


def load_module(build_dir):
    """The kavrine module of a build directory, loaded under its own name in this process."""
    [path] = glob.glob(os.path.join(build_dir, "kavrine*.so"))
    loader = importlib.machinery.ExtensionFileLoader("kavrine", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("kavrine", loader))
    loader.exec_module(module)
    return module


def make_call(name):
    """call(module) of one workload; inputs are made once and shared by both modules."""
    rng = random.Random(2024)
    if name == "sketch":
        data = fasta([random_dna(rng, 8_000_000) for _ in range(4)])
        return lambda m: m.jaccard_matrix(data)
    if name == "pairs":
        data = fasta([random_dna(rng, 2000) for _ in range(1500)])
        return lambda m: m.mash_matrix(data)
    if name == "bytes":
        data = fasta([random_dna(rng, 300) for _ in range(4000)])
        return lambda m: m.jaccard_matrix_bytes(data, 15, 64)
    if name in ("local", "global", "local_contended"):
        query, target = random_dna(rng, 20000), random_dna(rng, 20000)
        if name == "global":
            return lambda m: m.align_global(query, target)
        return lambda m: m.align_local(query, target)
    if name == "profile":
        seq = ecoli_sequence()
        return lambda m: m.kmer_profile_json(seq)
    raise ValueError(name)


def compare(name, modules, rounds):
    """Median wall and processor seconds per module, and whether the results agree."""
    call = make_call(name)
    results = {side: call(module) for side, module in modules.items()}  # warm-up
    stop = threading.Event()
    if name == "local_contended":
        def spin():
            while not stop.is_set():
                pass
        threading.Thread(target=spin, daemon=True).start()
    wall = {side: [] for side in modules}
    cpu = {side: [] for side in modules}
    for r in range(rounds):
        order = list(modules) if r % 2 == 0 else list(reversed(modules))
        for side in order:
            start, start_cpu = time.perf_counter(), time.process_time()
            call(modules[side])
            wall[side].append(time.perf_counter() - start)
            cpu[side].append(time.process_time() - start_cpu)
    stop.set()
    deterministic = isinstance(results["baseline"], (str, dict))
    same = (("identical" if results["baseline"] == results["this build"] else "DIFFERENT")
            if deterministic else "n/a (per-module hash keys)")
    return ({side: statistics.median(v) for side, v in wall.items()},
            {side: statistics.median(v) for side, v in cpu.items()}, same)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True, help="build directory of the baseline module")
    parser.add_argument("--build", default="build", help="build directory of this module")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", nargs="+", default=list(LABELS), choices=list(LABELS))
    args = parser.parse_args()
    modules = {"baseline": load_module(args.baseline), "this build": load_module(args.build)}
    print(f"{'call':<50} {'baseline s':>10} {'this s':>7} {'ratio':>6} {'CPU ratio':>9}  results")
    for name in args.calls:
        wall, cpu, same = compare(name, modules, args.rounds)
        ratio = wall["this build"] / wall["baseline"]
        cpu_ratio = ("-" if name == "local_contended"
                     else f"{cpu['this build'] / cpu['baseline']:.3f}")
        print(f"{LABELS[name]:<50} {wall['baseline']:>10.3f} {wall['this build']:>7.3f} "
              f"{ratio:>6.3f} {cpu_ratio:>9}  {same}", flush=True)


if __name__ == "__main__":
    main()
