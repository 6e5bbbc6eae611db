"""`kavrine tree`: the average-linkage (UPGMA) tree of the inputs, in Newick."""

from __future__ import annotations

import argparse

import kavrine_sketch as ks

from .. import _formats, _options, _tree
from .._context import Context, compare, count, megabytes, params_text, sketched, summary, write_bytes


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "tree", "UPGMA tree in Newick",
        "Average-linkage (UPGMA) tree of the distance matrix, in Newick, with branch lengths half "
        "the merge distances. The tree starts with a comment naming the estimator and the sketch "
        "parameters, for example [kavrine estimator=mash seed=42 hash=kavrine k=21 "
        "num_hashes=1024]; Newick readers (Biopython, scikit-bio, ape) skip it. Uses SciPy when "
        "installed, else a built-in UPGMA.",
        """
        kavrine tree */references/*.fasta.gz
        kavrine tree genomes.ksk -o genomes.nwk
        """)
    _options.add_inputs(parser, "files", "INPUT", _options.INPUTS_HELP)
    parser.add_argument(
        "--estimator", choices=[e for e in ks.ESTIMATORS if e != "containment"], default="mash",
        help="mash (default), jaccard, bounded-walk-mash or bounded-walk-jaccard",
    )
    _options.add_metric(parser)
    _options.add_sketch_options(parser)
    _options.add_threads(parser)
    _options.add_quiet(parser)
    _options.add_output(parser)
    parser.set_defaults(run=run, input_args=("files", "from_file"))


def run(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output)
    progress = ctx.progress(args.quiet)
    inputs = sketched(args, ctx, progress)
    col = inputs.collection
    n = len(col)
    values = compare(ks.distances, f"a {n}x{n} matrix ({megabytes(8 * n * n)})", col,
                     estimator=args.estimator, threads=args.threads)
    matrix = _formats.Matrix(col.names, values)
    z = _tree.linkage(matrix.condensed(), n, use_scipy=_tree.scipy_available())
    text = f"[kavrine {params_text(col, args.estimator)}]" + _tree.newick(z, matrix.labels) + "\n"
    progress.finish(f"{summary(inputs)}; tree of {count(n, 'sketch')} in {progress.elapsed():.1f} s")
    outputs.commit([(target, lambda out: write_bytes(out, _formats.utf8(text)))])
    return 0
