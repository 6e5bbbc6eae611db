"""`kavrine align` beyond the module's alignment: both strands, what global mode does with end
gaps, and blocks made only of gaps."""

import random
import re

import kavrine
import pytest

from cli_helpers import mutate, run_inline
from helpers import random_dna_bytes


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
    argv = ["align", "--strand", "both", d / f"{query}.fa", d / "target.fa"] + (["--global"] if mode == "global" else [])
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
