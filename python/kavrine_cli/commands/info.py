"""`kavrine info`: the parameters and sketches of a collection."""

from __future__ import annotations

import argparse
import json

from .. import _formats, _inputs, _options
from .._context import Context, write_bytes


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "info", "parameters and sketches of a collection",
        "The parameters of a saved collection (k, sketch size, seed, hash, minimum count) and its "
        "sketches: name, sequence length (for a read set, the genome size estimated or given "
        "with -g) and number of hashes (with --json, also the comment a Mash file gives each "
        "sketch). A collection that joins read sets and genomes made with different minimum "
        "counts lists each sketch's.",
        """
        kavrine info genomes.ksk
        kavrine info --json genomes.ksk
        """)
    parser.add_argument("collection", metavar="COLLECTION")
    parser.add_argument("--json", action="store_true", help="one JSON document")
    _options.add_output(parser)
    parser.set_defaults(run=run, input_args=("collection",))


def run(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output)
    col = _inputs.load(args.collection)
    sizes = col.sizes.tolist()
    lengths = col.lengths.tolist()
    min_counts = col.min_counts.tolist()
    mixed = len(set(min_counts)) > 1
    shown = _inputs.display_name(args.collection)
    if args.json:
        doc = {"collection": shown, **col.params(), "count": len(col),
               "sketches": [{"name": name, "length": length, "hashes": size, "min_count": m, "comment": comment}
                            for name, length, size, m, comment in zip(col.names, lengths, sizes, min_counts,
                                                                       col.comments)]}
        text = json.dumps(doc, ensure_ascii=False) + "\n"
    else:
        seed = "none (per-process keys)" if col.seed is None else str(col.seed)
        lines = [
            f"# collection: {shown}",
            f"# sketches:   {len(col)}",
            f"# k:          {col.k}",
            f"# num_hashes: {col.num_hashes}",
            f"# seed:       {seed}",
            f"# hash:       {col.hash}",
            f"# min_count:  {f'{min(min_counts)} to {max(min_counts)}, per sketch' if mixed else col.min_count}",
        ]
        if mixed:
            lines.append("hashes\tlength\tmin_count\tname")
            lines.extend(f"{size}\t{length}\t{m}\t{name}"
                         for name, length, size, m in zip(col.names, lengths, sizes, min_counts))
        else:
            lines.append("hashes\tlength\tname")
            lines.extend(f"{size}\t{length}\t{name}" for name, length, size in zip(col.names, lengths, sizes))
        text = "\n".join(lines) + "\n"
    outputs.commit([(target, lambda out: write_bytes(out, _formats.utf8(text)))])
    return 0
