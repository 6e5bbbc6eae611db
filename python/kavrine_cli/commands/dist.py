"""`kavrine dist`: distances of files, records or collections, as a dense matrix or the kept
pairs."""

from __future__ import annotations

import argparse
from typing import List, Tuple

import kavrine_sketch as ks

from .. import _formats, _options, _outputs, _plot
from .._context import SPARSE_OPTIONS, Context, compare, count, megabytes, sketched, summary
from .._errors import CliError


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "dist", "distances of FASTA/FASTQ files or collections",
        "Distances between every pair of inputs (files, records with --per-record, or the "
        "sketches of saved collections), from seeded MinHash sketches: the same values on every "
        "run. By default the dense matrix; --max-distance, --max-pvalue or --top give the kept "
        "pairs only.\n\nDense formats: tsv and csv (square matrix with labels), phylip (lower "
        "triangle as `mash triangle` writes it), json (labels and upper triangle), npy (NumPy "
        "array, no labels). Sparse formats: mash (Mash's dist lines: reference, query, distance, "
        "p-value, shared/total), tsv and csv (with a header), parquet.",
        """
        kavrine dist */references/*.fasta.gz
        kavrine dist genomes.ksk --format phylip -o genomes.phylip --plot genomes.png
        kavrine dist genomes.ksk --max-distance 0.05 --format tsv
        kavrine dist -m 2 --max-distance 1 reads.fq.gz genomes.ksk
        """)
    _options.add_inputs(parser, "files", "INPUT", _options.INPUTS_HELP)
    _options.add_estimator(parser)
    _options.add_metric(parser)
    parser.add_argument(
        "--format", choices=sorted(set(_formats.DENSE_FORMATS + _formats.SPARSE_FORMATS)),
        help="dense: tsv (default), csv, phylip, json, npy; sparse: mash (default), tsv, csv, parquet",
    )
    _options.add_filters(parser, "keep the K nearest other inputs of each input (sparse output)")
    parser.add_argument(
        "--plot", metavar="FILE.png",
        help="also draw a clustered heat map with dendrograms (.png, .svg or .pdf; needs "
        "matplotlib and SciPy: pip install 'kavrine[plot]')",
    )
    _options.add_sketch_options(parser)
    _options.add_threads(parser)
    _options.add_quiet(parser)
    _options.add_output(parser)
    parser.set_defaults(run=run, input_args=("files", "from_file"))


def _format(args: argparse.Namespace, sparse: bool) -> str:
    fmt: str = args.format or ("mash" if sparse else "tsv")
    if sparse and fmt not in _formats.SPARSE_FORMATS:
        raise CliError(f"--format {fmt} is a dense matrix; with {SPARSE_OPTIONS} the formats are "
                       f"{', '.join(_formats.SPARSE_FORMATS)}")
    if not sparse and fmt not in _formats.DENSE_FORMATS:
        raise CliError(f"--format {fmt} lists pairs: give {SPARSE_OPTIONS} (dense formats: "
                       f"{', '.join(_formats.DENSE_FORMATS)})")
    if args.plot and sparse:
        raise CliError(f"--plot draws the whole matrix and cannot be combined with {SPARSE_OPTIONS}")
    if args.estimator == "containment" and (fmt in _formats.TRIANGLE_FORMATS or args.plot):
        what = "--plot" if args.plot else f"--format {fmt}"
        raise CliError(f"containment distances are not symmetric; {what} needs a symmetric "
                       "matrix (use tsv, csv or npy)")
    if fmt == "parquet" and not _formats.parquet_available():
        raise CliError(_formats.PARQUET_MISSING)
    return fmt


def _estimator_title(estimator: str) -> str:
    return {"mash": "Mash", "jaccard": "Jaccard"}.get(estimator, estimator.capitalize())


def run(args: argparse.Namespace, ctx: Context) -> int:
    sparse = args.max_distance is not None or args.max_pvalue is not None or args.top is not None
    fmt = _format(args, sparse)
    plot_format = _plot.check_plot_path(args.plot) if args.plot else None
    outputs = ctx.outputs
    target = outputs.add(args.output, "-o", binary=fmt in _formats.BINARY_FORMATS)
    plot_target = outputs.add(args.plot, "--plot", binary=True) if args.plot else None

    progress = ctx.progress(args.quiet)
    inputs = sketched(args, ctx, progress, fmt)
    col = inputs.collection
    started = progress.elapsed()
    n = len(col)
    with progress.ticking(lambda t: f"{summary(inputs)}; comparing {count(n, 'sketch')}: {t - started:.1f} s"):
        if sparse:
            pairs = compare(ks.pairs, "the kept pairs", col, estimator=args.estimator,
                            max_distance=args.max_distance, max_pvalue=args.max_pvalue,
                            top_k=args.top, threads=args.threads)
        else:
            values = compare(ks.distances, f"a {n}x{n} matrix ({megabytes(8 * n * n)}): "
                             f"{SPARSE_OPTIONS} keep only some pairs", col,
                             estimator=args.estimator, threads=args.threads)
    if sparse:
        progress.finish(f"{summary(inputs)}; {count(len(pairs), 'pair')} kept of "
                        f"{count(n, 'sketch')} in {progress.elapsed():.1f} s")
        outputs.commit([(target, lambda out: _formats.write_pairs(pairs, fmt, out))])
        return 0
    matrix = _formats.Matrix(col.names, values, symmetric=args.estimator != "containment")
    progress.finish(f"{summary(inputs)}; {n}x{n} matrix in {progress.elapsed():.1f} s")
    writes: List[Tuple[_outputs.Target, _outputs.Writer]] = [
        (target, lambda out: _formats.DENSE_WRITERS[fmt](matrix, out))]
    if plot_target is not None and plot_format is not None:
        title = (f"{_estimator_title(args.estimator)} distances, k={col.k}, {col.num_hashes} "
                 f"hashes, seed {col.seed} ({col.hash} hash), {count(n, 'sequence')}")
        writes.append((plot_target, lambda out: _plot.heat_map(matrix, out, plot_format, title)))
    outputs.commit(writes)
    return 0
