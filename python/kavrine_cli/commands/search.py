"""`kavrine search`: the nearest sketches of a collection for each query."""

from __future__ import annotations

import argparse

import numpy as np

import kavrine_sketch as ks

from .. import _formats, _inputs, _options
from .._context import Context, compare, count, reading, summary
from .._errors import CliError


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "search", "nearest sketches of a collection for each query",
        "For each query (a file, a record with --per-record, or a sketch of a query collection) "
        "the nearest sketches of COLLECTION, nearest first. Queries are sketched with the "
        "collection's parameters; -m filters FASTQ queries (read sets) whatever the collection's "
        "minimum count. Output as `kavrine dist`'s sparse formats.",
        """
        kavrine search --top 3 unknown.fasta genomes.ksk
        kavrine search --max-distance 0.05 --format tsv contigs.fa genomes.ksk --per-record
        kavrine search -m 2 --max-pvalue 1e-10 reads_1.fq.gz genomes.ksk
        """)
    _options.add_inputs(parser, "queries", "QUERY", _options.INPUTS_HELP)
    parser.add_argument("collection", metavar="COLLECTION", help="the saved collection searched")
    _options.add_estimator(parser)
    _options.add_filters(parser, "the K nearest sketches of each query (default 5 without "
                         "--max-distance and --max-pvalue)")
    parser.add_argument("--format", choices=_formats.SPARSE_FORMATS, default="mash",
                        help="mash (default), tsv, csv or parquet")
    _options.add_per_record(parser)
    _options.add_read_options(parser)
    _options.add_threads(parser)
    _options.add_quiet(parser)
    _options.add_output(parser)
    parser.set_defaults(run=run, input_args=("queries", "collection", "from_file"))


def _sorted_by_distance(pairs: ks.Pairs) -> ks.Pairs:
    order = np.lexsort((pairs.reference, pairs.distance, pairs.query))
    return ks.Pairs(pairs.query[order], pairs.reference[order], pairs.distance[order],
                    pairs.pvalue[order], pairs.shared[order], pairs.total[order],
                    pairs.query_names, pairs.reference_names, pairs.estimator)


def run(args: argparse.Namespace, ctx: Context) -> int:
    if args.format == "parquet" and not _formats.parquet_available():
        raise CliError(_formats.PARQUET_MISSING)
    outputs = ctx.outputs
    target = outputs.add(args.output, "-o", binary=args.format in _formats.BINARY_FORMATS)
    references = _inputs.load_reference(args.collection)
    progress = ctx.progress(args.quiet)
    request = _inputs.SketchRequest(per_record=args.per_record, threads=args.threads,
                                    min_count=args.min_count, genome_size=args.genome_size)
    _formats.check_labels(references.names, args.format)
    sketched = _inputs.collect(args.queries, request, ctx.warn, progress=reading(progress),
                               parameters=_inputs.params_of(references),
                               check_labels=lambda labels: _formats.check_labels(labels, args.format))
    queries = sketched.collection
    top = args.top
    if top is None and args.max_distance is None and args.max_pvalue is None:
        top = 5
    pairs = compare(ks.pairs, "the kept pairs", queries, references, estimator=args.estimator,
                    max_distance=args.max_distance, max_pvalue=args.max_pvalue, top_k=top,
                    threads=args.threads)
    if top is None:
        pairs = _sorted_by_distance(pairs)
    progress.finish(f"{summary(sketched)}; {count(len(pairs), 'hit')} in {progress.elapsed():.1f} s")
    outputs.commit([(target, lambda out: _formats.write_pairs(pairs, args.format, out))])
    return 0
