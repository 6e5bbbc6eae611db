"""Loading saved collections and sketching one long line: the figures of the robustness work.

One run, one command:  PYTHONPATH=build python bench/bench_loading.py [--sketches 100000]

1. `ks.load` of a collection of --sketches sketches of 1,024 hashes (about 0.8 GB at 100,000), in a
   child process: seconds (best of 3) and peak RSS above the interpreter against the file's size
   (target: under 1 s, ratio <= 1.05). The file is read into memory once and checked there.
2. `ks.sketch` of one 600 Mbp line (`b">a\\n" + line`), best of 3, alternated: one thread against
   two (target: two faster than one), the planning of its parts alone, and Ctrl-C: seconds from
   SIGINT to KeyboardInterrupt (target <= 0.5 s).
"""
import argparse
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np

import kavrine_sketch as ks
from kavrine_sketch import _native

DATA = Path(__file__).resolve().parent / "data"


def child(script):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], check=True,
                         capture_output=True, text=True, env=dict(os.environ))
    return out.stdout.split()


def loading(count):
    path = DATA / f"load_{count}x1024.ksk"
    if not path.exists():
        rng = np.random.default_rng(0)
        hashes = np.sort(rng.integers(0, 2**63, size=(count, 1024), dtype=np.uint64), axis=1).ravel()
        offsets = np.arange(0, count * 1024 + 1, 1024, dtype=np.uint64)
        ks.Collection([f"genome_{i}" for i in range(count)], np.full(count, 5_000_000, "<u8"), offsets,
                      hashes, k=21, num_hashes=1024, seed=42, hash="kavrine").save(path)
        del hashes
    size = path.stat().st_size
    runs = []
    for _ in range(3):
        seconds, grown = child(f"""
            import time, kavrine_sketch as ks
            def kb(field):  # of this process image (ru_maxrss would include the parent's before exec)
                return int(open("/proc/self/status").read().split(field + ":")[1].split()[0])
            base = kb("VmRSS")
            t = time.perf_counter()
            c = ks.load({str(path)!r})
            t = time.perf_counter() - t
            print(t, (kb("VmHWM") - base) * 1024)
        """)
        runs.append((float(seconds), int(grown)))
    best = min(r[0] for r in runs)
    grown = max(r[1] for r in runs)
    print(f"1. load {count} sketches ({size / 1e9:.2f} GB): {best:.2f} s (best of 3); "
          f"peak RSS above the interpreter {grown / 1e9:.2f} GB = {grown / size:.2f}x the file")


def long_line():
    rng = np.random.default_rng(1)
    line = np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, 600_000_000)].tobytes()
    text = b">a\n" + line + b"\n"
    del line
    t = time.perf_counter()
    parts = _native.plan_parts(text, 21, False, 32 << 20)
    plan = time.perf_counter() - t
    best = {1: float("inf"), 2: float("inf")}
    for _ in range(3):
        for threads in (1, 2):
            t = time.perf_counter()
            ks.sketch(text, threads=threads)
            best[threads] = min(best[threads], time.perf_counter() - t)
    print(f"2. one 600 Mbp line: planning {len(parts)} parts {plan * 1e3:.0f} ms; 1 thread "
          f"{best[1]:.2f} s, 2 threads {best[2]:.2f} s: {best[1] / best[2]:.2f}x")
    (latency,) = child("""
        import os, signal, threading, time
        import numpy as np, kavrine_sketch as ks
        rng = np.random.default_rng(1)
        text = b">a\\n" + np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, 600_000_000)].tobytes() + b"\\n"
        seen = {}
        def send():
            seen["sent"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(0.3, send).start()
        try:
            ks.sketch(text, threads=2)
            print("finished")
        except KeyboardInterrupt:
            print(time.monotonic() - seen["sent"])
    """)
    print(f"   Ctrl-C during it: {latency} s to KeyboardInterrupt")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sketches", type=int, default=100_000)
    args = ap.parse_args()
    DATA.mkdir(exist_ok=True)
    print(f"load average {os.getloadavg()[0]:.1f}")
    loading(args.sketches)
    long_line()


if __name__ == "__main__":
    main()
