"""Fixtures shared by the command-line tests."""
import random

import pytest

from helpers import random_dna

from .support import genome_records, wrapped_fasta


@pytest.fixture(scope="module")
def genomes(tmp_path_factory):
    """Four genome files (two close pairs), each of three records in different layouts, with
    the sequences of their records."""
    rng = random.Random(7)
    directory = tmp_path_factory.mktemp("genomes")
    base_a = random_dna(rng, 6000)
    base_b = random_dna(rng, 6000)
    layouts = [{}, {"width": 60, "lower": True}, {"newline": "\r\n"}, {"width": 1000}]
    files, contigs = [], []
    for index, (base, rate) in enumerate([(base_a, 0.01), (base_a, 0.03), (base_b, 0.01), (base_b, 0.05)]):
        records = genome_records(rng, base, rate)
        path = directory / f"genome{index}.fa"
        body = wrapped_fasta([(f"g{index}c{r} contig {r}", s) for r, s in enumerate(records)], **layouts[index])
        if index == 3:
            body = b"text before the first header belongs to no record\n" + body
        path.write_bytes(body)
        files.append(str(path))
        contigs.append(records)
    return files, contigs
