"""`kavrine paste`: collections merged into one."""

from __future__ import annotations

import argparse
from typing import Optional

import kavrine_sketch as ks

from .. import _inputs, _options
from .._context import Context, write_bytes
from .._errors import CliError


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "paste", "merge collections into one",
        "Writes the sketches of every input collection, in order, into OUT. Collections made "
        "with different parameters are refused.",
        """
        kavrine paste all.ksk ecoli.ksk vibrio.ksk
        kavrine paste --format msh all.msh ecoli.msh vibrio.msh
        """)
    parser.add_argument("output", metavar="OUT", help="the merged collection ('-' for standard output)")
    _options.add_inputs(parser, "inputs", "IN", "saved collections (kavrine, Mash .msh or sourmash files)",
                        folders=False)
    _options.add_collection_format(parser)
    parser.set_defaults(run=run, input_args=("inputs", "from_file"))


def run(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output, "OUT", binary=True)
    _inputs.check_stdin_once(args.inputs)
    merged: Optional[ks.Collection] = None
    for name in args.inputs:
        col = _inputs.load(name)
        if merged is None:
            merged = col
            continue
        first, other = _inputs.params_of(merged), _inputs.params_of(col)
        if not other.comparable(first):  # min_count may differ: each sketch keeps its own
            raise CliError(f"{_inputs.display_name(name)} was sketched with other parameters than "
                           f"{_inputs.display_name(args.inputs[0])}: {_inputs.describe(other)} "
                           f"against {_inputs.describe(first)}")
        merged = merged + col
    assert merged is not None
    _options.check_collection_format(args.format, merged.params(), args.output, ctx.warn)
    data = _options.collection_bytes(merged, args.format, args.output)
    outputs.commit([(target, lambda out: write_bytes(out, data))])
    return 0
