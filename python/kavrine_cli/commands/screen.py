"""`kavrine screen`: which sketches of a collection a read set contains, as `mash screen`."""

from __future__ import annotations

import argparse

import numpy as np

import kavrine_sketch as ks

from .. import _formats, _inputs, _options
from .._context import Context, count, reading
from .._errors import CliError


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "screen", "which sketches of a collection a read set contains",
        "How much of each sketch of COLLECTION the reads (or any sequences) contain, as `mash "
        "screen` reports it: identity, shared hashes, median multiplicity of the shared hashes, "
        "p-value and name, sorted by identity. With -w, as `mash screen -w`, a hash the reads hold "
        "counts for its best reference only.",
        """
        kavrine screen refseq.ksk reads_1.fq.gz reads_2.fq.gz
        kavrine screen -w refseq.ksk reads.fq.gz
        zcat reads.fq.gz | kavrine screen --min-identity 0.9 genomes.ksk -
        """)
    parser.add_argument("collection", metavar="COLLECTION", help="the saved references")
    _options.add_inputs(parser, "reads", "READS", "FASTA or FASTQ files, folders of them, or '-'")
    parser.add_argument(
        "--min-identity", type=float, default=0.0, metavar="I",
        help="report identities of I or more; 0 (default) reports those with a shared hash, -1 "
        "every reference",
    )
    parser.add_argument("--max-pvalue", type=_options.fraction("max-pvalue"), default=1.0, metavar="P",
                        help="report p-values of P or less (default 1)")
    parser.add_argument(
        "-w", "--winner-takes-all", action="store_true",
        help="as mash screen -w: each hash seen in the reads counts for one sketch only, the one of "
        "highest identity (ties: the longer genome), and the others' identities drop; removes the "
        "redundancy of related references, a rough outline of the composition",
    )
    parser.add_argument("--format", choices=_formats.SCREEN_FORMATS, default="mash",
                        help="mash (default), tsv or csv")
    _options.add_threads(parser)
    _options.add_quiet(parser)
    _options.add_output(parser)
    parser.set_defaults(run=run, input_args=("collection", "reads", "from_file"))


def run(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output)
    references = _inputs.load_reference(args.collection)
    _formats.check_labels(references.names, args.format)
    progress = ctx.progress(args.quiet)
    reads = _inputs.open_inputs(args.reads)
    try:
        for item in reads:
            if item.is_collection:
                raise CliError(f"{item.shown} is a saved collection; screen reads sequences")
        result = ks.screen(references, [item.source() for item in reads], threads=args.threads,
                           progress=reading(progress), winner_takes_all=args.winner_takes_all)
    finally:
        for item in reads:
            item.close()
    identity = result.identity
    if args.min_identity < 0:
        keep = np.ones(len(result), dtype=bool)
    elif args.min_identity == 0:
        keep = identity > 0
    else:
        keep = identity >= args.min_identity
    keep &= result.pvalue <= args.max_pvalue
    rows = np.flatnonzero(keep)
    progress.finish(f"screened {count(len(reads), 'input')}: {count(len(rows), 'reference')} "
                    f"reported in {progress.elapsed():.1f} s")
    outputs.commit([(target, lambda out: _formats.write_screen(result, rows, args.format, out))])
    return 0
