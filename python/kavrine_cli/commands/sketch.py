"""`kavrine sketch`: FASTA/FASTQ files into a collection file."""

from __future__ import annotations

import argparse


from .. import _inputs, _options
from .._context import Context, count, reading, request, summary, write_bytes


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "sketch", "sketch FASTA/FASTQ files into a collection file",
        "Sketches FASTA or FASTQ files (one sketch per file, or per record) into a collection "
        "file that dist, tree, search, screen, info and paste read. Sketches are seeded: equal "
        "inputs give identical collections on every run and machine.",
        """
        kavrine sketch -o genomes.ksk */references/*.fasta.gz
        kavrine sketch -o reads.ksk -m 2 reads_1.fq.gz reads_2.fq.gz
        kavrine sketch --hash murmur3 --format msh -o genomes.msh */references/*.fasta.gz
        kavrine sketch --hash murmur3 --format sig -o genomes.sig.gz */references/*.fasta.gz
        """)
    _options.add_inputs(parser, "files", "FILE", _options.SEQUENCES_HELP)
    parser.add_argument("-o", "--output", required=True, metavar="COLLECTION",
                        help="the collection file to write ('-' for standard output)")
    _options.add_collection_format(parser)
    _options.add_sketch_options(parser, every_input_filtered=True)
    _options.add_threads(parser)
    _options.add_quiet(parser)
    parser.set_defaults(run=run, input_args=("files", "from_file"))


def run(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output, "-o", binary=True)
    _options.check_collection_format(args.format, request(args).parameters([]), args.output, ctx.warn)
    progress = ctx.progress(args.quiet)
    sketched = _inputs.collect(args.files, request(args, reads="auto"), ctx.warn,
                               progress=reading(progress), allow_collections=False)
    col = sketched.collection
    progress.finish(f"{summary(sketched)}; {count(len(col), 'sketch')} in {progress.elapsed():.1f} s")
    data = _options.collection_bytes(col, args.format, args.output)
    outputs.commit([(target, lambda out: write_bytes(out, data))])
    return 0
