import gzip
import json
import random
import shutil
import subprocess
from pathlib import Path

import pytest

import kavrine
from helpers import BytesSub, Index, kmer_counts, profile_text, reverse_complement

ECOLI = Path("/usr/share/doc/ragout/examples/E.Coli/references/MG1655-K12.fasta.gz")


@pytest.mark.parametrize(
    "sequence,k,expected",
    [
        (b"ACGT", 2, '{"1":2,"6":1}'),
        (b"GCTA", 2, '{"2":1,"9":1,"12":1}'),
        (b"acgt", 2, '{"1":2,"6":1}'),
        (b"ACGTNACGT", 3, '{"6":4}'),
        (b"ACGT", 4, '{"27":1}'),
        (b"", 21, "{}"),
        (b"ACGT", None, "{}"),
        (b"AC\nGT", 2, '{"1":2}'),
        (b"AC GT", 2, '{"1":2}'),
        (b"ACUGT", 2, '{"1":2}'),
        (b"AAAA", 2, '{"0":3}'),
        (b"TTTT", 2, '{"0":3}'),
        (b"ACGT", 1, '{"0":2,"1":2}'),
        (b"G" + b"A" * 32, 32, '{"0":1,"9223372036854775808":1}'),
        (b">id\nACGT\n", 2, '{"1":2,"6":1}'),
        (BytesSub(b"ACGT"), 2, '{"1":2,"6":1}'),
        (b"ACGT", True, '{"0":2,"1":2}'),
        (b"ACGT", Index(2), '{"1":2,"6":1}'),
    ],
    ids=["acgt-k2", "numeric-key-order", "lower-case", "n-breaks", "k4-palindrome", "empty",
         "default-k-too-long", "line-feed-breaks", "space-breaks", "u-breaks", "poly-a", "poly-t",
         "k1", "k32-top-bit", "header-bytes-break", "bytes-subclass", "k-true-is-1", "k-index"],
)
def test_profile_text(sequence, k, expected):
    result = kavrine.kmer_profile_json(sequence) if k is None else kavrine.kmer_profile_json(sequence, k)
    assert type(result) is str
    assert result == expected


def test_keywords_and_positional_agree():
    assert kavrine.kmer_profile_json(sequence=b"ACGTT", k=3) == kavrine.kmer_profile_json(b"ACGTT", 3)


@pytest.mark.parametrize(
    "k,message",
    [
        (0, "k must be in [1, 32], got 0"),
        (33, "k must be in [1, 32], got 33"),
        (2**64 - 1, "k must be in [1, 32], got 18446744073709551615"),
        (False, "k must be in [1, 32], got 0"),
    ],
    ids=["zero", "33", "u64-max", "false"],
)
def test_k_out_of_range_is_internal_failure(k, message, internal_failure, capfd):
    with pytest.raises(BaseException) as info:
        kavrine.kmer_profile_json(b"ACGT", k)
    assert type(info.value) is internal_failure
    assert info.value.args == (message,)
    assert message in capfd.readouterr().err
    # The failed call left nothing behind: the next one works.
    assert kavrine.kmer_profile_json(b"ACGT", 2) == '{"1":2,"6":1}'


def _random_sequence(rng, n, alphabet):
    return bytes(rng.choice(alphabet) for _ in range(n))


@pytest.mark.parametrize("k", [1, 2, 3, 5, 8, 11, 16, 21, 25, 31, 32])
def test_matches_reference_on_random_input(k):
    rng = random.Random(k)
    for n in (0, k - 1, k, 50, 2000, 30000):
        seq = _random_sequence(rng, n, b"ACGTACGTACGTACGTacgtNn\n \xff")
        expected = kmer_counts(seq, k)
        text = kavrine.kmer_profile_json(seq, k)
        assert text == profile_text(expected)
        assert {int(code): count for code, count in json.loads(text).items()} == expected


@pytest.mark.parametrize("k", [1, 4, 15, 21, 32])
def test_reverse_complement_gives_same_text(k):
    rng = random.Random(100 + k)
    seq = _random_sequence(rng, 5000, b"ACGTACGTACGTacgtN")
    text = kavrine.kmer_profile_json(seq, k)
    assert text != "{}"
    assert kavrine.kmer_profile_json(reverse_complement(seq), k) == text


def _ecoli_prefix(n):
    parts, size = [], 0
    with gzip.open(ECOLI, "rb") as f:
        next(f)  # the header line
        for line in f:
            parts.append(line.strip())
            size += len(parts[-1])
            if size >= n:
                break
    return b"".join(parts)[:n]


@pytest.mark.skipif(shutil.which("jellyfish") is None or not ECOLI.exists(),
                    reason="needs jellyfish and the ragout E. coli genome")
def test_counts_equal_jellyfish_on_ecoli(tmp_path):
    k = 21
    seq = _ecoli_prefix(200_000)
    assert len(seq) == 200_000
    fasta = tmp_path / "chunk.fa"
    fasta.write_bytes(b">chunk\n" + seq + b"\n")
    db = tmp_path / "chunk.jf"
    subprocess.run(["jellyfish", "count", "-m", str(k), "-C", "-s", "1M", "-t", "1", "-o", str(db), str(fasta)],
                   check=True)
    dump = subprocess.run(["jellyfish", "dump", "-c", str(db)], check=True, capture_output=True).stdout
    theirs = {}
    for line in dump.splitlines():
        kmer, count = line.split()
        # jellyfish's canonical k-mer is the lexicographically smaller strand: the smaller code.
        theirs[int(kmer.translate(bytes.maketrans(b"ACGT", b"0123")), 4)] = int(count)
    ours = {int(code): count for code, count in json.loads(kavrine.kmer_profile_json(seq, k)).items()}
    assert len(ours) > 190_000
    assert ours == theirs
