"""`kavrine sketch`: FASTA/FASTQ files into a collection file."""

from __future__ import annotations

import argparse

import numpy as np

import kavrine_sketch as ks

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
        kavrine sketch --hash murmur3 -s 1000 --format sig -o genomes.sig.gz */references/*.fasta.gz
        """)
    _options.add_inputs(parser, "files", "FILE", _options.SEQUENCES_HELP)
    parser.add_argument("-o", "--output", required=True, metavar="COLLECTION",
                        help="the collection file to write ('-' for standard output)")
    parser.add_argument(
        "--format", choices=ks.SAVE_FORMATS, default="ksk",
        help="ksk: kavrine's collection file (default); sig: sourmash signatures, packed as "
        "sourmash packs them for COLLECTION's suffix (.zip a zip, .gz gzipped JSON, else JSON; "
        "needs --hash murmur3 and k 17 or more)")
    _options.add_sketch_options(parser)
    _options.add_threads(parser)
    _options.add_quiet(parser)
    parser.set_defaults(run=run, input_args=("files", "from_file"))


def run(args: argparse.Namespace, ctx: Context) -> int:
    if args.format != "ksk":
        # The format's own checks (hash, k, size), on no sketch of these parameters: before any
        # file is read.
        params = request(args).parameters([])
        empty = np.zeros(0, dtype=np.uint64)
        ks.Collection([], empty, np.zeros(1, dtype=np.uint64), empty, **params).to_bytes(args.format)
    outputs = ctx.outputs
    target = outputs.add(args.output, "-o", binary=True)
    progress = ctx.progress(args.quiet)
    sketched = _inputs.collect(args.files, request(args), ctx.warn, progress=reading(progress),
                               allow_collections=False)
    col = sketched.collection
    progress.finish(f"{summary(sketched)}; {count(len(col), 'sketch')} in {progress.elapsed():.1f} s")
    packing = ks.signature_packing(args.output) if args.format == "sig" else None
    data = col.to_bytes(args.format, packing)
    outputs.commit([(target, lambda out: write_bytes(out, data))])
    return 0
