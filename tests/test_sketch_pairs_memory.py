"""Sparse all pairs within a distance bound: memory of the collection plus a bounded index, never
of the number of pairs. Peak RSS of a child process.

The child builds a collection of full 1,024-value sketches in families (related members share
most values, as mutated genomes do), notes its resident size, calls ks.pairs(max_distance=0.05)
and reports its peak (VmHWM). The call may add at most the block index (about 10 bytes a value,
capped at 2^24 values whatever the collection's size), the kept pairs and some slack. The
collection here (24,000 sketches, 197 MB) already fills the cap, so the same bound holds for
100,000 sketches (819 MB of values, bench/bench_compare.py part 2): 0.82 GB + 0.3 GB < 2 GB.
"""
import json
import subprocess
import sys

import pytest

from helpers import UNDER_ASAN

pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's shadow and quarantine "
                                "memory is not the module's")

CHILD = r"""
import json, sys
import numpy as np
import kavrine_sketch as ks

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

n, family, size = int(sys.argv[1]), 40, 1024
rng = np.random.default_rng(9)
offsets = np.arange(n + 1, dtype=np.uint64) * size
hashes = np.empty(n * size, dtype=np.uint64)
for start in range(0, n, family):
    base = rng.integers(0, 1 << 60, 1500, dtype=np.uint64)
    for m in range(start, min(start + family, n)):
        keep = base[rng.random(1500) < 0.97 - 0.3 * (m - start) / family]
        fresh = rng.integers(0, 1 << 60, 1500 - len(keep), dtype=np.uint64)
        hashes[m * size:(m + 1) * size] = np.unique(np.concatenate([keep, fresh]))[:size]
col = ks.Collection([f"s{i}" for i in range(n)], np.full(n, 2_000_000, dtype=np.uint64), offsets,
                    hashes, k=21, num_hashes=size, seed=42, hash="murmur3")
del keep, fresh, base
before = status("VmRSS:")
p = ks.pairs(col, max_distance=0.05, threads=2)
print(json.dumps({"before": before, "peak": status("VmHWM:"), "pairs": len(p),
                  "related": int(sum((p.query // family) == (p.reference // family))),
                  "values": int(len(hashes))}))
"""


@pytest.mark.slow
@pytest.mark.parametrize("sketches", [24_000], ids=["24k-sketches"])
def test_thresholded_all_pairs_memory_is_the_collection_and_a_capped_index(sketches):
    out = subprocess.run([sys.executable, "-c", CHILD, str(sketches)], check=True,
                         capture_output=True, text=True, timeout=600).stdout
    r = json.loads(out)
    # The bound must let real work through: related pairs were found, unrelated ones were not.
    assert r["pairs"] > sketches, r
    assert r["related"] == r["pairs"], r
    index = 12 * min(r["values"], 1 << 24)
    bound = index + 128 * r["pairs"] + (64 << 20)
    assert r["peak"] - r["before"] <= bound, (r, bound)
    assert r["peak"] <= 2 << 30, r
