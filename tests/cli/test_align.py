"""`kavrine align`: the block view against the module's alignment."""

import gzip
import io
import random
import sys

import kavrine
import pytest
from helpers import random_dna

from .support import mutate, run, wrapped_fasta


# ---------------------------------------------------------------------------------------------
# align


def parse_blocks(text):
    """The two aligned strings, the match line and per-block coordinates from the block view."""
    lines = text.split("\n")
    body = lines[lines.index("") + 1:]
    query, target, match, coords = [], [], [], []
    for b in range(0, len(body) - 1, 4):
        q, m, t, blank = body[b:b + 4]
        assert blank == ""
        qf, tf = q.split(), t.split()
        assert len(qf) == 4 and len(tf) == 4
        query.append(qf[2])
        target.append(tf[2])
        start = q.index(qf[2], len(qf[0]) + 1)
        assert t.index(tf[2], len(tf[0]) + 1) == start
        match.append(m[start:].ljust(len(qf[2])))
        coords.append(((int(qf[1]), int(qf[3])), (int(tf[1]), int(tf[3]))))
    return query, target, "".join(match), coords


def check_coordinates(segments, coords, start):
    """Every block's first and last residue positions follow from the residues before it."""
    position = start
    for segment, (first, last) in zip(segments, coords):
        residues = len(segment) - segment.count("-")
        if residues:
            assert (first, last) == (position + 1, position + residues)
        else:
            assert first == last == position
        position += residues


@pytest.mark.parametrize("mode", ["local", "global"])
@pytest.mark.parametrize("scores", [(2, -1, -2), (1, -3, -5), (5, -4, -1)])
def test_align_view_shows_the_module_alignment(tmp_path, capsysbinary, mode, scores):
    rng = random.Random(sum(scores))
    target_seq = random_dna(rng, 400)
    query_seq = "GGGG" + mutate(rng, target_seq[50:300], 0.08)[:120] + mutate(rng, target_seq[50:300], 0.08)[125:] + "CCCC"
    qpath = tmp_path / "q.fa.gz"
    qpath.write_bytes(gzip.compress(wrapped_fasta([("queryseq some description", query_seq), ("second", "ACGT")], width=50)))
    argv = ["align", str(qpath), target_seq.lower(), "--match", str(scores[0]), "--mismatch", str(scores[1]), "--gap", str(scores[2])]
    if mode == "global":
        argv.append("--global")
    status, out, _ = run(argv, capsysbinary)
    assert status == 0
    text = out.decode()
    function = kavrine.align_global if mode == "global" else kavrine.align_local
    expected = function(query_seq.encode(), target_seq.encode(), *scores)
    query, target, match, coords = parse_blocks(text)
    assert all(len(s) == 60 for s in query[:-1]) and 0 < len(query[-1]) <= 60
    assert "".join(query) == expected["query_aligned"] and "".join(target) == expected["target_aligned"]
    check_coordinates(query, [c[0] for c in coords], expected["query_start"])
    check_coordinates(target, [c[1] for c in coords], expected["target_start"])
    qa, ta = expected["query_aligned"], expected["target_aligned"]
    assert match == "".join(" " if "-" in (a, b) else "|" if a == b else "." for a, b in zip(qa, ta))
    same = sum(1 for a, b in zip(qa, ta) if a == b and a != "-")
    assert f"# score:    {expected['score']}\n" in text
    assert f"# identity: {same}/{len(qa)} ({100 * expected['identity']:.1f}%)\n" in text
    assert f"# query:    queryseq, length {len(query_seq)}," in text
    assert f"# target:   target, length {len(target_seq)}," in text


def test_align_with_no_positive_cell(capsysbinary):
    status, out, _ = run(["align", "AAAA", "TTTT"], capsysbinary)
    assert status == 0
    assert b"# score:    0\n" in out and b"(no alignment" in out


def test_align_reads_standard_input(capsysbinary, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(b">q\nttACGTaa\n")))
    status, out, _ = run(["align", "-", "GGACGTCC"], capsysbinary)
    assert status == 0
    assert parse_blocks(out.decode())[:2] == (["ACGT"], ["ACGT"])
    assert b"# query:    q, length 8, aligned 3-6\n" in out
