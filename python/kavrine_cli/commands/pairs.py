"""`kavrine pairs`: the kept pairs of one or two collections on a Dask cluster, as Parquet files."""

from __future__ import annotations

import argparse
import logging
import os
from typing import Any, Dict

from .. import _inputs, _options
from .._context import Context, count
from .._errors import CliError, reported


def add_parser(commands: _options.Commands) -> None:
    parser = _options.add_command(
        commands, "pairs", "all pairs on a Dask cluster, as Parquet files",
        "The kept pairs of one collection (every pair) or of two (queries against references), "
        "computed block by block on a Dask cluster and written as Parquet files under OUT, "
        "which pandas.read_parquet(OUT) reads as one table. Without --max-distance, --max-pvalue "
        "or --top, pairs within distance 0.05 are kept. Every file appears only once complete; "
        "running the same command again after an interruption computes only the missing blocks. "
        "The workers read the collection files by their paths (a shared file system). Needs the "
        "'dask' extra: pip install 'kavrine[dask]'.",
        """
        kavrine pairs genomes.ksk --workers 2 --max-distance 0.1 -o hits/
        kavrine pairs queries.ksk refseq.ksk --dask tcp://scheduler:8786 --top 10 -o hits/
        """)
    parser.add_argument("collections", nargs="+", metavar="COLLECTION",
                        help="one collection (its pairs) or two (queries, then references)")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--dask", metavar="ADDRESS", help="the scheduler of a running Dask cluster")
    where.add_argument("--workers", type=_options.int_range(1, 4096, "workers"), metavar="N",
                       help="start a local Dask cluster of N worker processes")
    _options.add_estimator(parser)
    _options.add_filters(parser, "the K nearest references of each query")
    parser.add_argument("--block", type=_options.int_range(1, 2**31 - 1, "block"), metavar="N",
                        help="sketches per block of work (default: the Dask path's own)")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="directory for the Parquet files (new, or the one of an interrupted run)")
    parser.add_argument("--threads", type=_options.int_range(1, 4096, "threads"), metavar="N",
                        help="threads of each task (default 1: one per worker core)")
    _options.add_quiet(parser)
    parser.set_defaults(run=run, input_args=("collections",))


def run(args: argparse.Namespace, ctx: Context) -> int:
    if len(args.collections) > 2:
        raise CliError("pairs takes one collection (its pairs) or two (queries, then references)")
    try:
        from kavrine_sketch.distributed import DASK_SETTINGS, pairs_on_dask
    except ImportError as exc:
        raise CliError(f"the Dask path is not available: kavrine_sketch.distributed cannot be "
                       f"imported ({exc}); pip install 'kavrine[dask]'") from None
    try:
        import dask.distributed
    except ImportError:
        raise CliError("--dask and --workers need Dask: pip install 'kavrine[dask]'") from None
    out = ctx.outputs.add_directory(args.output)
    paths = []
    for name in args.collections:
        item = _inputs.Input(name)
        item.close()
        if not item.is_collection or item.stream is not None:
            raise CliError(f"{item.shown} is not a file of saved sketches (a collection, or "
                           "sourmash signatures; the workers read it by its path)")
        paths.append(os.path.abspath(name))
    options: Dict[str, Any] = {"out": out, "estimator": args.estimator}
    if args.max_distance is not None or args.max_pvalue is not None or args.top is not None:
        # Without any bound the Dask path keeps pairs within 0.05, its own default.
        options.update(max_distance=args.max_distance, max_pvalue=args.max_pvalue, top_k=args.top)
    if args.block is not None:
        options["block"] = args.block
    if args.threads is not None:
        options["threads"] = args.threads
    references = paths[1] if len(paths) == 2 else None
    client_class: Any = dask.distributed.Client
    # The failures of the cluster and its tasks: an OSError may be a read or a write of a worker.
    with reported(reading=False, unnamed="dask"):
        if args.dask is not None:
            with client_class(args.dask) as client:
                done = pairs_on_dask(client, paths[0], references, **options)
        else:
            cluster_class: Any = dask.distributed.LocalCluster
            # The dashboard on any free port (the usual one may be taken); the workers' own reports
            # of a failed task stay quiet, the failure is reported here as one line.
            # Dask's periodic sampling and polling off the cores the tasks run on.
            with dask.config.set(DASK_SETTINGS), \
                    cluster_class(n_workers=args.workers, threads_per_worker=1, dashboard_address=":0",
                                  silence_logs=logging.CRITICAL) as cluster, client_class(cluster) as client:
                done = pairs_on_dask(client, paths[0], references, **options)
    if not args.quiet:
        ctx.note(f"{count(len(done.files), 'file')} in {args.output}; {done.computed} of "
                 f"{count(done.tasks, 'block')} computed by this run")
    return 0
