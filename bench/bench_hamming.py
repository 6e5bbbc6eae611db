"""hamming against NumPy and against a full memcmp (`a == b` on equal, distinct bytes objects).

One run, one command:  python bench/bench_hamming.py
Prints throughput at 1 KiB, 1 MiB and 64 MiB, the ratios, and the time of one 16-byte call
against len(a).
"""
import functools
import operator
import os
import sys
import timeit

import numpy as np

import kavrine


def best_time(fn, min_total=0.3, repeat=5):
    """Best seconds per call: `number` calls per sample, enough for min_total seconds."""
    number = 1
    while True:
        t = timeit.timeit(fn, number=number)
        if t >= min_total / repeat or number >= 1 << 30:
            break
        number *= 2
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    rng = np.random.default_rng(1)
    print(f"{'size':>8} {'kavrine GB/s':>13} {'numpy GB/s':>11} {'memcmp GB/s':>12} "
          f"{'vs numpy':>9} {'vs memcmp':>10}")
    for label, size in (("1 KiB", 1 << 10), ("1 MiB", 1 << 20), ("64 MiB", 64 << 20)):
        a = rng.integers(0, 4, size, dtype=np.uint8).tobytes()
        b = bytearray(a)
        b[-1] ^= 1
        b = bytes(b)
        a_copy = bytes(bytearray(a))  # equal content, distinct object: a == a_copy is a memcmp
        assert kavrine.hamming(a, b) == 1 and a == a_copy and a is not a_copy
        t_k = best_time(functools.partial(kavrine.hamming, a, b))
        t_np = best_time(lambda a=a, b=b: np.count_nonzero(np.frombuffer(a, np.uint8) != np.frombuffer(b, np.uint8)))
        t_eq = best_time(functools.partial(operator.eq, a, a_copy))
        gb = size / 1e9
        print(f"{label:>8} {gb / t_k:13.2f} {gb / t_np:11.2f} {gb / t_eq:12.2f} "
              f"{t_np / t_k:8.1f}x {t_eq / t_k:9.2f}x")
    a, b = b"ACGTACGTACGTACGT", b"ACGTACGTACGTACGA"
    t_call = best_time(lambda: kavrine.hamming(a, b), min_total=1.0)
    t_len = best_time(lambda: len(a), min_total=1.0)
    print(f"16-byte call: hamming {t_call * 1e9:.1f} ns, len(a) {t_len * 1e9:.1f} ns, "
          f"ratio {t_call / t_len:.2f}x (target <= 4x)")
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, cpus {os.cpu_count()}")


if __name__ == "__main__":
    main()
