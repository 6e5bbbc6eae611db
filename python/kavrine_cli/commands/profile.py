"""`kavrine profile`: the canonical k-mer counts of a FASTA file, as the kavrine module's JSON."""

from __future__ import annotations

import argparse

from .. import _inputs, _options
from .._context import Context, write_text
from .._errors import reported
from ._module import kavrine_module


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "profile", "canonical k-mer counts as JSON",
        "Canonical k-mer counts of a FASTA file (records joined by N) as compact JSON: decimal "
        "2-bit codes to counts, codes ascending.",
        """
        kavrine profile -k 5 genome.fa.gz -o genome.k5.json
        """)
    parser.add_argument("file", metavar="FILE", help="FASTA file, plain or compressed; '-' reads standard input")
    parser.add_argument("-k", type=_options.int_range(1, 32, "k"), default=21,
                        help="k-mer length, 1 to 32 (default 21)")
    _options.add_output(parser)
    parser.set_defaults(run=run, input_args=("file",))


def run(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output)
    kavrine = kavrine_module()
    records = _inputs.fasta_records(args.file)
    sequence = b"N".join(seq for _, seq in records)
    del records
    with reported():
        text = kavrine.kmer_profile_json(sequence, args.k)
    del sequence
    outputs.commit([(target, lambda out: write_text(out, text))])
    return 0
