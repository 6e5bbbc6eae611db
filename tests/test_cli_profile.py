"""`kavrine profile`: the module's k-mer profile of the records joined by N."""

import bz2
import json
import random

import kavrine
import pytest
from helpers import random_dna

from cli_helpers import run_inline, wrapped_fasta


@pytest.mark.parametrize("k", [1, 5, 21])
def test_profile_is_the_module_profile_of_the_joined_records(tmp_path, capsysbinary, k):
    rng = random.Random(k)
    records = [random_dna(rng, 200), random_dna(rng, 3), random_dna(rng, 150)]
    path = tmp_path / "p.fa.bz2"
    path.write_bytes(bz2.compress(wrapped_fasta([(f"r{i}", s) for i, s in enumerate(records)], width=33, lower=True)))
    status, out, _ = run_inline(["profile", "-k", str(k), str(path)], capsysbinary)
    assert status == 0
    assert out.decode() == kavrine.kmer_profile_json("N".join(records).encode(), k) + "\n"


def test_profile_counts_no_kmer_across_records(tmp_path, capsysbinary):
    path = tmp_path / "p.fa"
    path.write_bytes(b">a\nAAAA\n>b\nCCCC\n")
    status, out, _ = run_inline(["profile", "-k", "4", str(path)], capsysbinary)
    assert status == 0
    # Canonical 4-mers: AAAA (code 0) and CCCC, whose reverse complement GGGG has code 170 > 85.
    assert json.loads(out) == {"0": 1, "85": 1}
