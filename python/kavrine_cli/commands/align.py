"""`kavrine align`: local or global alignment of two sequences, shown in blocks."""

from __future__ import annotations

import argparse
import os
from typing import Any, Tuple

from .. import _alignment_view, _formats, _inputs, _options
from .._context import Context, write_bytes
from .._errors import CliError, reported
from ._module import kavrine_module

_COMPLEMENT = bytes.maketrans(b"ACGTRYKMBDHVN", b"TGCAYRMKVHDBN")
_OVERFLOW = "use smaller --match, --mismatch and --gap scores"


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "align", "align two sequences",
        "Local (Smith-Waterman, default) or global (Needleman-Wunsch) alignment with a linear gap "
        "score. QUERY and TARGET are FASTA files (their first record; '-' for standard input); "
        "literal sequences are given with --query-seq and --target-seq. Global mode scores end "
        "gaps like any other gap. With --strand both, the query's reverse complement is tried as "
        "well and the better-scoring strand is shown.",
        """
        kavrine align gene.fa genome_part.fa
        kavrine align --global --query-seq GATTACA --target-seq GATCACA
        kavrine align --strand both read.fa --target-seq ACGTTGCA
        """)
    parser.add_argument("files", nargs="*", metavar="QUERY TARGET",
                        help="FASTA files: the query, then the target (either may be replaced by "
                        "--query-seq or --target-seq)")
    parser.add_argument("--query-seq", metavar="SEQ", help="the query as literal letters")
    parser.add_argument("--target-seq", metavar="SEQ", help="the target as literal letters")
    parser.add_argument("--global", dest="global_", action="store_true", help="global alignment")
    parser.add_argument("--strand", choices=("forward", "both"), default="forward",
                        help="forward (default) or both: also align the query's reverse complement")
    parser.add_argument("--match", type=_options.int_range(*_options.INT32, "match"), default=2,
                        help="match score (default 2)")
    parser.add_argument("--mismatch", type=_options.int_range(*_options.INT32, "mismatch"), default=-1,
                        help="mismatch score (default -1)")
    parser.add_argument("--gap", type=_options.int_range(*_options.INT32, "gap"), default=-2,
                        help="score per gap column (default -2)")
    _options.add_output(parser)
    parser.set_defaults(run=run, input_args=("files",))


def reverse_complement(seq: bytes) -> bytes:
    return seq.translate(_COMPLEMENT)[::-1]


def _inputs_of(args: argparse.Namespace) -> Tuple[Tuple[str, bytes], Tuple[str, bytes]]:
    files = list(args.files)
    wanted = (args.query_seq is None) + (args.target_seq is None)
    if len(files) != wanted:
        raise CliError("align needs a QUERY and a TARGET: two FASTA files, or --query-seq / "
                       "--target-seq for literal sequences")
    _inputs.check_stdin_once(files)
    for name in files:
        if name != _inputs.STDIN and not os.path.exists(name):
            raise CliError(f"{name}: cannot read: No such file or directory (literal sequences "
                           "are given with --query-seq and --target-seq)")
    sides = []
    for role, literal, option in (("query", args.query_seq, "--query-seq"),
                                  ("target", args.target_seq, "--target-seq")):
        if literal is not None:
            sides.append((role, _inputs.literal_sequence(literal, option)))
        else:
            sides.append(_inputs.first_record(files.pop(0), role))
    return sides[0], sides[1]


def run(args: argparse.Namespace, ctx: Context) -> int:
    target = ctx.outputs.add(args.output)
    (query_name, query), (target_name, target_seq) = _inputs_of(args)
    kavrine = kavrine_module()
    function: Any = kavrine.align_global if args.global_ else kavrine.align_local
    scores = (args.match, args.mismatch, args.gap)
    strand = "forward"
    with reported(overflow=_OVERFLOW):
        result = function(query, target_seq, *scores)
        if args.strand == "both":
            reverse = function(reverse_complement(query), target_seq, *scores)
    if args.strand == "both":
        forward_score, reverse_score = int(result["score"]), int(reverse["score"])
        if reverse_score > forward_score:
            result = reverse
            strand = f"reverse complement of the query (score {reverse_score}; forward {forward_score})"
        else:
            strand = f"forward (score {forward_score}; reverse complement {reverse_score})"
    text = _alignment_view.render(
        result,
        "global" if args.global_ else "local",
        (query_name, target_name),
        (len(query), len(target_seq)),
        scores,
        strand,
    )
    ctx.outputs.commit([(target, lambda out: write_bytes(out, _formats.utf8(text)))])
    return 0
