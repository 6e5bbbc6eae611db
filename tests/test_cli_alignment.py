"""`kavrine align`: the block view against the module's alignment, both strands, what global mode
does with end gaps, blocks made only of gaps, and standard input."""

import gzip
import io
import random
import re
import sys

import kavrine
import pytest

from cli_helpers import mutate, mutate_text, run_inline, wrapped_fasta
from helpers import random_dna, random_dna_bytes


def summary(text, key):
    line = next(line for line in text.split("\n") if line.startswith(f"# {key}:"))
    return line.split(":", 1)[1].strip()


@pytest.fixture(scope="module")
def pieces(tmp_path_factory):
    """A 300-base target and, as files, a mutated copy of its middle on the same strand and on
    the opposite one."""
    from Bio.Seq import Seq  # an independent reverse complement

    rng = random.Random(21)
    target = random_dna_bytes(rng, 300)
    middle = mutate(rng, target[60:260], 0.05)
    d = tmp_path_factory.mktemp("align")
    (d / "target.fa").write_bytes(b">target\n" + target + b"\n")
    (d / "same.fa").write_bytes(b">same\n" + middle + b"\n")
    opposite = str(Seq(middle.decode()).reverse_complement()).encode()
    (d / "opposite.fa").write_bytes(b">opposite\n" + opposite + b"\n")
    return d, target, middle, opposite


@pytest.mark.parametrize("mode", ["local", "global"])
@pytest.mark.parametrize("query", ["same", "opposite"])
def test_both_strands_report_the_winner_and_both_scores(pieces, capsysbinary, mode, query):
    pytest.importorskip("Bio", reason="Biopython gives the reverse complement")
    d, target, middle, opposite = pieces
    function = kavrine.align_global if mode == "global" else kavrine.align_local
    sequence = middle if query == "same" else opposite
    forward = function(sequence, target, 2, -1, -2)
    reverse = function(opposite if query == "same" else middle, target, 2, -1, -2)
    argv = ["align", "--strand", "both", d / f"{query}.fa", d / "target.fa"]
    argv += ["--global"] if mode == "global" else []
    status, out, _ = run_inline(argv, capsysbinary)
    assert status == 0
    text = out.decode()
    winner = reverse if query == "opposite" else forward
    assert reverse["score"] != forward["score"]
    if query == "opposite":
        assert summary(text, "strand") == (f"reverse complement of the query (score {reverse['score']}; "
                                           f"forward {forward['score']})")
    else:
        assert summary(text, "strand") == f"forward (score {forward['score']}; reverse complement {reverse['score']})"
    assert summary(text, "score") == str(winner["score"])
    rows = [line.split() for line in text.split("\n") if line.startswith(query + " ")]
    shown = "".join(row[2] if len(row) == 4 else row[1] for row in rows)
    assert shown == winner["query_aligned"]


def test_one_strand_by_default(pieces, capsysbinary):
    d, *_ = pieces
    status, out, _ = run_inline(["align", d / "opposite.fa", d / "target.fa"], capsysbinary)
    assert status == 0 and summary(out.decode(), "strand") == "forward"


@pytest.mark.parametrize("mode, note", [("global", True), ("local", False)])
def test_global_mode_says_that_end_gaps_are_scored(pieces, capsysbinary, mode, note):
    d, *_ = pieces
    argv = ["align", d / "same.fa", d / "target.fa"] + (["--global"] if mode == "global" else [])
    status, out, _ = run_inline(argv, capsysbinary)
    assert status == 0
    text = out.decode()
    assert ("# note:     global mode scores end gaps like inner gaps (no free end gaps)" in text) == note
    assert text.startswith("# Global alignment" if note else "# Local alignment")


def test_rows_of_gaps_show_no_positions(capsysbinary):
    # A short query at the very end of a long target: globally aligned, its row starts with blocks
    # of gaps only, which once read "query 0 ------...------ 0".
    rng = random.Random(2)
    target = random_dna_bytes(rng, 200)
    status, out, _ = run_inline(["align", "--global", "--query-seq", target[-20:].decode(),
                                 "--target-seq", target.decode()], capsysbinary)
    assert status == 0
    rows = [line for line in out.decode().split("\n") if line.startswith("query ")]
    assert len(rows) == 4
    gaps_only = [row for row in rows if set(row.split()[1]) == {"-"}]
    assert len(gaps_only) == 3
    assert all(len(row.split()) == 2 for row in gaps_only)
    assert not any(re.search(r" 0 -+ 0$", row) for row in rows)
    last = rows[-1].split()
    assert (last[1], last[3]) == ("1", "20") and last[2].endswith(target[-20:].decode())


def parse_blocks(text):
    """The two aligned strings, the match line and per-block coordinates from the block view."""
    lines = text.split("\n")
    body = lines[lines.index("") + 1:]
    query, target, match, coords = [], [], [], []
    for b in range(0, len(body) - 1, 4):
        q, m, t, blank = body[b:b + 4]
        assert blank == ""
        # name first last, or only the name and the segment when the segment is all gaps
        qf, tf = q.split(), t.split()
        assert len(qf) in (2, 4) and len(tf) in (2, 4)
        qs, ts = qf[-2] if len(qf) == 4 else qf[1], tf[-2] if len(tf) == 4 else tf[1]
        assert len(qf) == 4 or set(qs) == {"-"}
        assert len(tf) == 4 or set(ts) == {"-"}
        query.append(qs)
        target.append(ts)
        start = q.index(qs, len(qf[0]) + 1)
        assert t.index(ts, len(tf[0]) + 1) == start
        match.append(m[start:].ljust(len(qs)))
        coords.append(tuple((int(f[1]), int(f[3])) if len(f) == 4 else None for f in (qf, tf)))
    return query, target, "".join(match), coords


def check_coordinates(segments, coords, start):
    """Every block's first and last residue positions follow from the residues before it."""
    position = start
    for segment, span in zip(segments, coords):
        residues = len(segment) - segment.count("-")
        if residues:
            assert span == (position + 1, position + residues)
        else:
            assert span is None  # a row of gaps shows no positions
        position += residues


@pytest.mark.parametrize("mode", ["local", "global"])
@pytest.mark.parametrize("scores", [(2, -1, -2), (1, -3, -5), (5, -4, -1)])
def test_align_view_shows_the_module_alignment(tmp_path, capsysbinary, mode, scores):
    rng = random.Random(sum(scores))
    target_seq = random_dna(rng, 400)
    query_seq = ("GGGG" + mutate_text(rng, target_seq[50:300], 0.08)[:120]
                 + mutate_text(rng, target_seq[50:300], 0.08)[125:] + "CCCC")
    qpath = tmp_path / "q.fa.gz"
    records = [("queryseq some description", query_seq), ("second", "ACGT")]
    qpath.write_bytes(gzip.compress(wrapped_fasta(records, width=50)))
    argv = ["align", str(qpath), "--target-seq", target_seq.lower(),
            "--match", str(scores[0]), "--mismatch", str(scores[1]), "--gap", str(scores[2])]
    if mode == "global":
        argv.append("--global")
    status, out, _ = run_inline(argv, capsysbinary)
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
    status, out, _ = run_inline(["align", "--query-seq", "AAAA", "--target-seq", "TTTT"], capsysbinary)
    assert status == 0
    assert b"# score:    0\n" in out and b"(no alignment" in out


def test_align_reads_standard_input(capsysbinary, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(b">q\nttACGTaa\n")))
    status, out, _ = run_inline(["align", "-", "--target-seq", "GGACGTCC"], capsysbinary)
    assert status == 0
    assert parse_blocks(out.decode())[:2] == (["ACGT"], ["ACGT"])
    assert b"# query:    q, length 8, aligned 3-6\n" in out
