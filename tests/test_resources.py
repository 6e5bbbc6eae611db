"""Work that does not fit in a limited address space ends in MemoryError (or succeeds with the
right result), never in a crash, and the process stays usable afterwards.

Each case runs in a child process (this file run as a script) that lowers its own RLIMIT_AS at
chosen points above what it already uses, so that the input fits and the work may not.
"""
import gzip
import json
import os
import random
import resource
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import kavrine
from helpers import fasta, random_dna_bytes, uses_address_space_limit

ECOLI = Path("/usr/share/doc/ragout/examples/E.Coli/references/MG1655-K12.fasta.gz")
MIB = 1 << 20
GIB = 1 << 30

# Two identical records: the expected result of the follow-up call after every failure.
FOLLOW_UP = b">a\nACGTACGTACGTACGTACGTACGT\n>b\nACGTACGTACGTACGTACGTACGT\n"
FOLLOW_UP_BYTES = bytes(32)

pytestmark = uses_address_space_limit


# ---------------------------------------------------------------------------------------------
# Child side


def _address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize in /proc/self/status")


def limit_to(extra):
    """Lets this process map at most `extra` more bytes than it maps now."""
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (_address_space() + extra, hard))


def lift_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))


def attempt(call):
    """'MemoryError', or the result; any other exception propagates and fails the child."""
    try:
        return call()
    except MemoryError:
        return "MemoryError"


def follow_up_works():
    return (kavrine.jaccard_matrix_bytes(FOLLOW_UP, 21, 64) == FOLLOW_UP_BYTES
            and kavrine.align_global(b"ACGT", b"AGT")["target_aligned"] == "A-GT")


def ecoli_input():
    with gzip.open(ECOLI, "rb") as handle:
        seq = b"".join(handle.read().split(b"\n")[1:])
    reverse = seq[::-1].translate(bytes.maketrans(b"ACGTacgt", b"TGCAtgca"))
    return fasta([("ecoli", seq), ("ecoli_rc", reverse), ("first_half", seq[:len(seq) // 2])])


def child_ecoli_huge_num_hashes():
    data = ecoli_input()
    assert follow_up_works()  # the pool exists before any limit is set
    outcomes = []
    for extra_mib in (8, 32, 64, 96, 128, 160, 192, 1024):
        limit_to(extra_mib * MIB)
        result = attempt(lambda: kavrine.jaccard_matrix_bytes(data, 21, 2**59))
        outcomes.append((extra_mib, result if result == "MemoryError" else result.hex()))
        lift_limit()
        outcomes.append((extra_mib, "follow-up " + str(follow_up_works())))
    # Sketches that keep every hash, as 2^59 does here: the largest num_hashes.
    reference = kavrine.jaccard_matrix_bytes(data, 21, 2**64 - 1).hex()
    return {"outcomes": outcomes, "reference": reference}


def child_alignment(name):
    function = getattr(kavrine, name)
    rng = random.Random(300000)
    huge_query, huge_target = random_dna_bytes(rng, 300000), random_dna_bytes(rng, 300000)
    query, target = random_dna_bytes(rng, 3000), random_dna_bytes(rng, 2500)
    # 9 * 10^10 cells: no address space of this machine holds their directions.
    limit_to(GIB)
    outcomes = [("300000", attempt(lambda: function(huge_query, huge_target)))]
    lift_limit()
    outcomes.append(("300000", "follow-up " + str(follow_up_works())))
    # A matrix that fits in memory, under limits that cut it off at different allocations.
    for extra_kib in (64, 256, 1024, 2048, 4096, 8192, 65536):
        limit_to(extra_kib * 1024)
        result = attempt(lambda: function(query, target))
        outcomes.append((extra_kib, result))
        lift_limit()
        outcomes.append((extra_kib, "follow-up " + str(follow_up_works())))
    return {"outcomes": outcomes, "reference": function(query, target)}


def child_two_gib_fasta():
    assert follow_up_works()
    # 2048 records of about 1 MiB each, built in one allocation of about 2 GiB.
    record = b">chr\n" + (b"ACGT" * 15 + b"\n") * 17500
    size = 2048 * len(record)
    limit_to(size + 512 * MIB)
    data = attempt(lambda: record * 2048)
    if data == "MemoryError":
        return {"built": False}
    lift_limit()
    outcomes = []
    # The call reads the input in place and keeps no sequence: room for the sketches and the
    # matrix (2048 x 8 KiB and 2 M pairs x 8 bytes, about 32 MiB) is all it needs.
    limit_to(128 * MIB)
    result = attempt(lambda: kavrine.jaccard_matrix_bytes(data))
    lift_limit()
    outcomes.append(("fits", result if result == "MemoryError" else
                     [len(result), result == bytes(len(result))]))
    outcomes.append(("fits", "follow-up " + str(follow_up_works())))
    # Room for the records' ids and a little more, not for the sketches.
    limit_to(4 * MIB)
    outcomes.append(("tight", attempt(lambda: kavrine.jaccard_matrix(data))))
    lift_limit()
    outcomes.append(("tight", "follow-up " + str(follow_up_works())))
    return {"built": True, "outcomes": [(stage, r if isinstance(r, list) else str(r))
                                        for stage, r in outcomes]}


def child_to_numpy():
    import numpy  # noqa: F401 - loaded before the limits, like any caller's NumPy

    rng = random.Random(3000)
    dm = kavrine.jaccard_matrix(fasta((f"r{i}", random_dna_bytes(rng, 200)) for i in range(3000)),
                                11, 64)
    expected_json = dm.to_json()
    outcomes = []
    # The full matrix takes 3000 * 3000 * 8 bytes, about 69 MiB: from no room to plenty.
    for extra_mib in range(0, 100, 4):
        limit_to(extra_mib * MIB)
        try:
            array = dm.to_numpy()
        except MemoryError as exc:
            outcomes.append((extra_mib, "MemoryError"))
            del exc
        else:
            outcomes.append((extra_mib, "shape " + str(array.shape)))
            del array
        lift_limit()
        outcomes.append((extra_mib, "follow-up " + str(dm.to_json() == expected_json
                                                       and follow_up_works())))
    full = dm.to_numpy()
    checks = [full.shape == (3000, 3000), (full == full.T).all(), (full.diagonal() == 0).all()]
    return {"outcomes": outcomes, "checks": [bool(c) for c in checks]}


def child_pool_start():
    outcomes = []
    for extra_mib in (0, 4, 256):  # each worker's stack alone takes 8 MiB of address space
        limit_to(extra_mib * MIB)
        try:
            result = kavrine.jaccard_matrix_bytes(FOLLOW_UP, 21, 64) == FOLLOW_UP_BYTES
        except BaseException as exc:  # noqa: BLE001 - the internal failure is a BaseException
            result = [type(exc).__name__, str(exc).split(":")[0]]
        lift_limit()
        outcomes.append(result)
    return {"outcomes": outcomes, "tasks": len(os.listdir("/proc/self/task"))}


CHILDREN = {
    "ecoli_huge_num_hashes": child_ecoli_huge_num_hashes,
    "align_local": lambda: child_alignment("align_local"),
    "align_global": lambda: child_alignment("align_global"),
    "two_gib_fasta": child_two_gib_fasta,
    "to_numpy": child_to_numpy,
    "pool_start": child_pool_start,
}


# ---------------------------------------------------------------------------------------------
# Parent side


def run_child(name, **env_vars):
    # Large blocks always come from mmap and go back when freed, so that the address space in
    # use is what the process holds: memory freed by an earlier attempt stays no reserve in the
    # heap for a later one.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", **env_vars)
    proc = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True,
                          timeout=600, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.slow
@pytest.mark.skipif(not ECOLI.exists(), reason="the E. coli reference genome is not installed")
def test_huge_num_hashes_on_a_genome_under_address_space_limits():
    report = run_child("ecoli_huge_num_hashes")
    reference = report["reference"]
    matrix = struct.unpack("<9d", bytes.fromhex(reference))
    assert matrix[1] == matrix[3] == 0.0  # a genome and its reverse complement
    assert 0.0 < matrix[2] < 1.0
    results = [r for _, r in report["outcomes"] if not r.startswith("follow-up")]
    follow_ups = [r for _, r in report["outcomes"] if r.startswith("follow-up")]
    assert follow_ups == ["follow-up True"] * len(results)
    assert set(results) <= {"MemoryError", reference}, report["outcomes"]
    assert results[0] == "MemoryError"  # 8 MiB cannot hold the sketches: the limit is felt
    assert results[-1] == reference  # 1 GiB is plenty


@pytest.mark.parametrize("name", ["align_local", "align_global"])
def test_alignments_beyond_the_address_space_limit(name):
    report = run_child(name)
    outcomes, reference = report["outcomes"], report["reference"]
    assert outcomes[:2] == [["300000", "MemoryError"], ["300000", "follow-up True"]]
    results = [r for _, r in outcomes[2::2]]
    assert [r for _, r in outcomes[3::2]] == ["follow-up True"] * len(results)
    assert all(r in ("MemoryError", reference) for r in results), outcomes
    assert results[0] == "MemoryError" and results[-1] == reference, outcomes


@pytest.mark.slow
def test_a_two_gib_fasta_beyond_the_address_space_limit():
    report = run_child("two_gib_fasta")
    if not report["built"]:
        pytest.skip("the 2 GiB input itself could not be built under the limit")
    # Identical records: every distance is 0.0, 8 * 2048^2 bytes of zeros.
    assert report["outcomes"] == [
        ["fits", [8 * 2048 * 2048, True]], ["fits", "follow-up True"],
        ["tight", "MemoryError"], ["tight", "follow-up True"],
    ]


@pytest.mark.slow
def test_to_numpy_beyond_the_address_space_limit():
    # An array NumPy cannot allocate is MemoryError (NumPy's own subclass of it), like any other
    # result memory; the instance stays usable.
    report = run_child("to_numpy")
    assert report["checks"] == [True, True, True]
    results = [r for _, r in report["outcomes"][0::2]]
    assert [r for _, r in report["outcomes"][1::2]] == ["follow-up True"] * len(results)
    assert set(results) == {"MemoryError", "shape (3000, 3000)"}, report["outcomes"]
    assert results[0] == "MemoryError" and results[-1] == "shape (3000, 3000)"


def test_a_pool_that_cannot_start_is_an_internal_failure_and_a_later_call_starts_it(
        internal_failure):
    report = run_child("pool_start", KAVRINE_NUM_THREADS="4")
    name = internal_failure.__name__
    assert report["outcomes"] == [[name, "cannot start the worker pool"]] * 2 + [True]
    assert report["tasks"] == 1 + 4  # the failed starts left no thread behind


if __name__ == "__main__":
    print(json.dumps(CHILDREN[sys.argv[1]]()))
