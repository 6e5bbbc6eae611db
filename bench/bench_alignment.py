"""Pairwise alignment: kavrine against parasail and Biopython, in one run.

Mutated DNA pairs (10 % substitutions plus small insertions and deletions) of 1k x 1k, 5k x 5k and
20k x 20k, scored 2 / -1 with a linear gap of -2, local and global. Every measurement runs in a
fresh subprocess, which reports the best wall time of a few repetitions (traceback included) and
the peak resident memory the alignment added over the process's memory before it (inputs
included there), per cell of the m x n matrix.

Peers: parasail's 32-bit traceback kernels (striped and scan; the fastest is the reference), and
for information its 16-bit ones below 20k (they saturate there), with parasail.matrix_create("ACGT", 2, -1) and
open = extend = 2, the aligned strings requested; Biopython's PairwiseAligner with the score and
the first alignment.

    PYTHONPATH=build python bench/bench_alignment.py            # everything (about a minute)
    PYTHONPATH=build python bench/bench_alignment.py --sizes 1000 5000
"""

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import time

SIZES = [1000, 5000, 20000]
MODES = ["local", "global"]
PARASAIL = {
    "local": ["sw_trace_striped_32", "sw_trace_scan_32", "sw_trace_striped_16", "sw_trace_scan_16"],
    "global": ["nw_trace_striped_32", "nw_trace_scan_32", "nw_trace_striped_16", "nw_trace_scan_16"],
}


def make_pair(n, seed):
    """A random DNA query of length n and a copy with 10 % substitutions and 1 % indels of 1-3 bases."""
    rng = random.Random(seed)
    query = rng.choices("ACGT", k=n)
    target = []
    for base in query:
        r = rng.random()
        if r < 0.10:
            target.append(rng.choice([b for b in "ACGT" if b != base]))
        elif r < 0.105:
            target.extend(rng.choices("ACGT", k=rng.randint(1, 3)))
            target.append(base)
        elif r < 0.11:
            continue  # a deletion of this base (runs of them make longer ones)
        else:
            target.append(base)
    return "".join(query), "".join(target)


def current_rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def worker(job):
    """Runs one measurement (in its own process) and prints its figures as JSON."""
    tool, variant, mode, n, reps = job["tool"], job["variant"], job["mode"], job["n"], job["reps"]
    query, target = make_pair(n, seed=n)
    if tool == "kavrine":
        import kavrine

        function = kavrine.align_local if mode == "local" else kavrine.align_global
        qb, tb = query.encode(), target.encode()

        def run():
            return function(qb, tb)["score"], False
    elif tool == "parasail":
        import parasail

        function = getattr(parasail, variant)
        matrix = parasail.matrix_create("ACGT", 2, -1)

        def run():
            result = function(query, target, 2, 2, matrix)
            _ = result.traceback  # the aligned strings, as kavrine returns them
            return result.score, bool(result.saturated)
    else:
        from Bio import Align

        aligner = Align.PairwiseAligner()
        aligner.mode = mode
        aligner.match_score = 2
        aligner.mismatch_score = -1
        aligner.open_gap_score = -2
        aligner.extend_gap_score = -2

        def run():
            alignments = aligner.align(query, target)
            alignments[0]
            return alignments.score, False

    before = current_rss()
    best = float("inf")
    for _ in range(reps):
        start = time.perf_counter()
        score, saturated = run()
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"time": best, "score": score, "saturated": saturated,
                      "added_peak": max(0, peak - before), "cells": len(query) * len(target)}))


def measure(tool, variant, mode, n, reps):
    job = json.dumps({"tool": tool, "variant": variant, "mode": mode, "n": n, "reps": reps})
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", job],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{tool} {variant} {mode} {n} failed:\n{out.stderr}")
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker")
    parser.add_argument("--sizes", type=int, nargs="*", default=SIZES)
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    import kavrine

    print(f"kavrine {kavrine.__version__}, python {sys.version.split()[0]}, {os.cpu_count()} CPUs")
    summary = []
    for n in args.sizes:
        for mode in MODES:
            reps = 15 if n <= 1000 else 5 if n <= 5000 else 2
            rows = [("kavrine", f"align_{mode}", measure("kavrine", "", mode, n, reps))]
            for variant in PARASAIL[mode]:
                if variant.endswith("_16") and n >= 20000:
                    continue  # 16-bit lanes saturate at this size
                rows.append(("parasail", variant, measure("parasail", variant, mode, n, max(1, reps // 3))))
            rows.append(("biopython", "PairwiseAligner", measure("biopython", "", mode, n, 1 if n >= 5000 else 3)))

            ours = rows[0][2]
            print(f"\n{n} x {n} {mode} ({ours['cells'] / 1e6:.1f} M cells)")
            print(f"  {'tool':<10} {'kernel':<22} {'time s':>9} {'GCUPS':>7} {'peak B/cell':>12} {'score':>8}")
            for tool, variant, r in rows:
                note = " saturated" if r["saturated"] else ("" if r["score"] == ours["score"] else " SCORE DIFFERS")
                print(f"  {tool:<10} {variant:<22} {r['time']:>9.4f} {r['cells'] / r['time'] / 1e9:>7.2f}"
                      f" {r['added_peak'] / r['cells']:>12.3f} {r['score']:>8}{note}")
            # The reference set is the 32-bit striped and scan kernels; the 16-bit ones, where they
            # do not saturate, are shown beside it.
            fastest_name, fastest = min([(v, r) for t, v, r in rows if t == "parasail" and v.endswith("_32")],
                                        key=lambda vr: vr[1]["time"])
            any_name, any_lanes = min([(v, r) for t, v, r in rows if t == "parasail" and not r["saturated"]],
                                      key=lambda vr: vr[1]["time"])
            bio = rows[-1][2]
            vs_parasail = fastest["time"] / ours["time"]
            vs_any = any_lanes["time"] / ours["time"]
            vs_bio = bio["time"] / ours["time"]
            print(f"  ratio: kavrine {vs_parasail:.1f}x parasail's fastest 32-bit ({fastest_name}),"
                  f" {vs_any:.1f}x its fastest of all ({any_name}), {vs_bio:.1f}x Biopython")
            summary.append((n, mode, ours, vs_parasail, vs_bio))

    print("\nTargets (reported, not asserted): >= 3x parasail (32-bit kernels), >= 10x Biopython"
          " at 5k and 20k, >= 1 GCUPS, <= 0.3 B/cell at 20k")
    for n, mode, ours, vs_parasail, vs_bio in summary:
        gcups = ours["cells"] / ours["time"] / 1e9
        per_cell = ours["added_peak"] / ours["cells"]
        checks = [f"parasail {vs_parasail:.1f}x {'ok' if vs_parasail >= 3 else 'MISSED'}",
                  f"GCUPS {gcups:.2f} {'ok' if gcups >= 1 else 'MISSED'}"]
        if n >= 5000:
            checks.append(f"Biopython {vs_bio:.1f}x {'ok' if vs_bio >= 10 else 'MISSED'}")
        if n >= 20000:
            checks.append(f"memory {per_cell:.3f} B/cell {'ok' if per_cell <= 0.3 else 'MISSED'}")
        print(f"  {n:>6} {mode:<6} " + ", ".join(checks))


if __name__ == "__main__":
    main()
