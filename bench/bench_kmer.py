"""FASTA parsing against needletail and kmer_profile_json against jellyfish, in one run.

One command (the build directory needs the module and -DKAVRINE_BUILD_BENCH=ON):

    python bench/bench_kmer.py --build-dir build

1. Parsing: a generated 200 MB multi-FASTA (80-column lines, bench/data/, git-ignored) parsed by
   the core (Google Benchmark binary kavrine_core_bench, BM_ParseFasta on the file's bytes in
   memory) and by needletail reading the same file, each record's id and sequence taken.
   Target: kavrine at least as fast (ratio >= 1).
2. Profile: kmer_profile_json(seq, k=21) on the 4.6 Mbp E. coli K-12 genome (ragout-examples),
   JSON text included, against `jellyfish count -m 21 -C -t 1 -s 10M` followed by
   `jellyfish dump -c` on the same sequence. Target: kavrine at most 0.5x jellyfish's time.
"""
import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data"
ECOLI = Path("/usr/share/doc/ragout/examples/E.Coli/references/MG1655-K12.fasta.gz")
FASTA_BYTES = 200 * 1000 * 1000


def generate_fasta(path, target_bytes, seed=2024):
    """Records of 20 kbp to 8 Mbp (log-uniform), random bases with soft-masked (lower-case)
    stretches and N runs, 80-column lines, one header with a description per record."""
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"ACGT", dtype=np.uint8)
    tmp = path.with_suffix(".tmp")
    written = 0
    with open(tmp, "wb") as out:
        index = 0
        while written < target_bytes:
            n = int(np.exp(rng.uniform(np.log(20_000), np.log(8_000_000))))
            seq = letters[rng.integers(0, 4, n)]
            for _ in range(n // 50_000):  # soft-masked repeats
                start = int(rng.integers(0, n))
                seq[start:start + int(rng.integers(100, 5000))] |= 0x20
            for _ in range(n // 500_000):  # assembly gaps
                start = int(rng.integers(0, n))
                seq[start:start + int(rng.integers(10, 1000))] = ord("N")
            full = n - n % 80
            lines = seq[:full].reshape(-1, 80)
            body = np.hstack([lines, np.full((lines.shape[0], 1), ord("\n"), np.uint8)]).tobytes()
            if full < n:
                body += seq[full:].tobytes() + b"\n"
            header = f">contig_{index} length={n} generated\n".encode()
            out.write(header)
            out.write(body)
            written += len(header) + len(body)
            index += 1
    tmp.rename(path)


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def core_parse_seconds(build, fasta):
    binary = build / "kavrine_core_bench"
    if not binary.exists():
        sys.exit(f"{binary} not found: configure with -DKAVRINE_BUILD_BENCH=ON and build")
    env = dict(os.environ, KAVRINE_BENCH_FASTA=str(fasta))
    out = subprocess.run(
        [str(binary), "--benchmark_filter=^BM_ParseFasta/", "--benchmark_format=json",
         "--benchmark_repetitions=5", "--benchmark_min_time=0.5"],
        check=True, capture_output=True, env=env, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[runs[0]["time_unit"]]
    return min(b["real_time"] for b in runs) * unit, int(runs[0]["records"])


def needletail_seconds(fasta):
    import needletail

    def read_all():
        n = 0
        for record in needletail.parse_fastx_file(str(fasta)):
            _ = record.id, record.seq
            n += 1
        return n

    records = read_all()
    return best_of(read_all, 3), records


def ecoli_sequence():
    with gzip.open(ECOLI, "rb") as f:
        lines = f.read().split(b"\n")
    assert lines[0].startswith(b">")
    return b"".join(line.strip() for line in lines[1:])


def jellyfish_seconds(seq):
    fasta = DATA / "ecoli.fa"
    fasta.write_bytes(b">ecoli\n" + seq + b"\n")
    db = DATA / "ecoli.jf"

    def run():
        subprocess.run(["jellyfish", "count", "-m", "21", "-C", "-t", "1", "-s", "10M", "-o", str(db),
                        str(fasta)], check=True)
        with open(os.devnull, "wb") as null:
            subprocess.run(["jellyfish", "dump", "-c", str(db)], check=True, stdout=null)

    return best_of(run, 3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.environ.get("KAVRINE_BUILD_DIR", "build"))
    args = parser.parse_args()
    build = Path(args.build_dir).resolve()
    sys.path.insert(0, str(build))
    import kavrine

    DATA.mkdir(parents=True, exist_ok=True)
    fasta = DATA / "multi_200MB.fa"
    if not fasta.exists():
        print(f"generating {fasta} ...", flush=True)
        generate_fasta(fasta, FASTA_BYTES)
    size = fasta.stat().st_size

    t_core, records = core_parse_seconds(build, fasta)
    t_nt, nt_records = needletail_seconds(fasta)
    assert records == nt_records, (records, nt_records)
    print(f"parse {size / 1e6:.0f} MB, {records} records:")
    print(f"  kavrine core read_strict_fasta {t_core * 1e3:8.1f} ms  {size / t_core / 1e9:6.2f} GB/s")
    print(f"  needletail (file)         {t_nt * 1e3:8.1f} ms  {size / t_nt / 1e9:6.2f} GB/s")
    print(f"  ratio needletail/kavrine  {t_nt / t_core:8.2f}x   (target >= 1)")

    if not ECOLI.exists() or shutil.which("jellyfish") is None:
        print("profile: skipped (needs ragout-examples and jellyfish)")
        return
    seq = ecoli_sequence()
    text = kavrine.kmer_profile_json(seq, 21)
    t_profile = best_of(lambda: kavrine.kmer_profile_json(seq, 21), 5)
    t_jf = jellyfish_seconds(seq)
    print(f"profile E. coli K-12, {len(seq) / 1e6:.2f} Mbp, k=21, {text.count(':')} distinct k-mers:")
    print(f"  kavrine kmer_profile_json {t_profile * 1e3:8.1f} ms  (text {len(text) / 1e6:.0f} MB)")
    print(f"  jellyfish count + dump -c {t_jf * 1e3:8.1f} ms")
    print(f"  ratio kavrine/jellyfish   {t_profile / t_jf:8.3f}x   (target <= 0.5)")
    print(f"python {sys.version.split()[0]}, cpus {os.cpu_count()}")


if __name__ == "__main__":
    main()
