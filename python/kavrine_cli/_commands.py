"""What each subcommand does: check every option and output, read and compare, then write."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, BinaryIO, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

import kavrine_sketch as ks

from . import _alignment_view, _formats, _inputs, _outputs, _plot, _signals, _tree
from ._errors import CliError
from ._progress import Progress

THREADS_VARIABLE = "KAVRINE_NUM_THREADS"
SPARSE_OPTIONS = "--max-distance, --max-pvalue or --top"


class Context:
    """What every command shares: its name for messages, warnings and progress on standard
    error, and its outputs, which are checked against `inputs` (the command's input arguments)."""

    def __init__(self, prog: str, inputs: Sequence[str] = ()) -> None:
        self.prog = prog
        self.outputs = _outputs.Outputs(inputs)

    def warn(self, text: str) -> None:
        sys.stderr.write(f"{self.prog}: warning: {text}\n")
        sys.stderr.flush()

    def note(self, text: str) -> None:
        sys.stderr.write(f"{self.prog}: {text}\n")
        sys.stderr.flush()

    @staticmethod
    def progress(quiet: bool) -> Progress:
        return Progress(sys.stderr, Progress.wanted(sys.stderr, quiet))


def version() -> str:
    try:
        import kavrine
    except ImportError:
        return "(extension module missing)"
    return str(kavrine.__version__)


def _kavrine() -> Any:
    try:
        import kavrine
    except ImportError as exc:
        raise CliError(f"the kavrine extension module cannot be imported ({exc})") from None
    return kavrine


def _module_call(function: Callable[..., Any], *args: Any) -> Any:
    """Calls a kavrine module function; its failures become one-line errors."""
    try:
        return function(*args)
    except MemoryError:
        raise CliError("not enough memory for this input") from None
    except OverflowError as exc:
        raise CliError(f"{exc}: use smaller --match, --mismatch and --gap scores") from None
    except (KeyboardInterrupt, SystemExit, _signals.Terminated):
        raise
    except BaseException as exc:  # noqa: BLE001 - the module's internal failure derives from BaseException
        raise CliError(f"internal failure in kavrine: {exc}") from None


def _count(number: int, noun: str) -> str:
    if number == 1:
        return f"{number} {noun}"
    return f"{number} {noun}{'es' if noun.endswith(('s', 'sh', 'ch', 'x')) else 's'}"


def _megabytes(count: int) -> str:
    return f"{count / 1e6:.1f} MB"


# -- sketches of the inputs -------------------------------------------------------------------


def _set_threads(threads: Optional[int]) -> None:
    if threads is not None:
        # The worker pool reads this once, when the first comparison creates it.
        os.environ[THREADS_VARIABLE] = str(threads)


def _request(args: argparse.Namespace) -> _inputs.SketchRequest:
    if args.seed is not None and args.hash is not None:
        _inputs.check_seed(args.seed, args.hash)
    return _inputs.SketchRequest(k=args.k, num_hashes=args.num_hashes, seed=args.seed,
                                 hash=args.hash, min_count=args.min_count,
                                 per_record=args.per_record, threads=args.threads)


def _reading(progress: Progress) -> Callable[[ks.Progress], None]:
    def show(p: ks.Progress) -> None:
        files = f"{p.inputs_done}/{p.inputs_total} {'file' if p.inputs_total == 1 else 'files'}"
        progress.update(f"reading {files}: {_megabytes(p.bytes_done)}, {progress.elapsed():.1f} s")

    return show


def _summary(sketched: _inputs.Sketched) -> str:
    parts = []
    if sketched.files:
        parts.append(f"read {_count(sketched.files, 'file')}, {_megabytes(sketched.bytes_read)}")
    if sketched.collections:
        parts.append(f"loaded {_count(sketched.collections, 'collection')}")
    return ", ".join(parts)


def _sketched(args: argparse.Namespace, ctx: Context, progress: Progress,
              fmt: Optional[str] = None) -> _inputs.Sketched:
    _set_threads(args.threads)
    check = None if fmt is None else (lambda labels: _formats.check_labels(labels, fmt))
    sketched = _inputs.collect(args.files, _request(args), ctx.warn, progress=_reading(progress),
                               check_labels=check)
    progress.update(f"{_summary(sketched)}, {progress.elapsed():.1f} s", force=True)
    return sketched


def _compare(function: Callable[..., Any], what: str, *args: Any, **kwargs: Any) -> Any:
    try:
        return _signals.wait_interruptibly(function, *args, **kwargs)
    except MemoryError:
        raise CliError(f"not enough memory for {what}") from None
    except ValueError as exc:
        raise CliError(str(exc)) from None


def _params_text(col: ks.Collection, estimator: str) -> str:
    extra = f" min_count={col.min_count}" if col.min_count != 1 else ""
    return (f"estimator={estimator} seed={col.seed} hash={col.hash} k={col.k} "
            f"num_hashes={col.num_hashes}{extra}")


# -- dist and tree ----------------------------------------------------------------------------


def _dist_format(args: argparse.Namespace, sparse: bool) -> str:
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


def run_dist(args: argparse.Namespace, ctx: Context) -> int:
    sparse = args.max_distance is not None or args.max_pvalue is not None or args.top is not None
    fmt = _dist_format(args, sparse)
    plot_format = _plot.check_plot_path(args.plot) if args.plot else None
    outputs = ctx.outputs
    target = outputs.add(args.output, "-o", binary=fmt in _formats.BINARY_FORMATS)
    plot_target = outputs.add(args.plot, "--plot", binary=True) if args.plot else None

    progress = ctx.progress(args.quiet)
    sketched = _sketched(args, ctx, progress, fmt)
    col = sketched.collection
    started = progress.elapsed()
    n = len(col)
    with progress.ticking(lambda t: f"{_summary(sketched)}; comparing {_count(n, 'sketch')}: {t - started:.1f} s"):
        if sparse:
            pairs = _compare(ks.pairs, "the kept pairs", col, estimator=args.estimator,
                             max_distance=args.max_distance, max_pvalue=args.max_pvalue,
                             top_k=args.top, threads=args.threads)
        else:
            values = _compare(ks.distances, f"a {n}x{n} matrix ({_megabytes(8 * n * n)}): "
                              f"{SPARSE_OPTIONS} keep only some pairs", col,
                              estimator=args.estimator, threads=args.threads)
    if sparse:
        progress.finish(f"{_summary(sketched)}; {_count(len(pairs), 'pair')} kept of "
                        f"{_count(n, 'sketch')} in {progress.elapsed():.1f} s")
        outputs.commit([(target, lambda out: _formats.write_pairs(pairs, fmt, out))])
        return 0
    matrix = _formats.Matrix(col.names, values, symmetric=args.estimator != "containment")
    progress.finish(f"{_summary(sketched)}; {n}x{n} matrix in {progress.elapsed():.1f} s")
    writes: List[Tuple[_outputs.Target, _outputs.Writer]] = [
        (target, lambda out: _formats.DENSE_WRITERS[fmt](matrix, out))]
    if plot_target is not None and plot_format is not None:
        title = (f"{_estimator_title(args.estimator)} distances, k={col.k}, {col.num_hashes} "
                 f"hashes, seed {col.seed} ({col.hash} hash), {_count(n, 'sequence')}")
        writes.append((plot_target, lambda out: _plot.heat_map(matrix, out, plot_format, title)))
    outputs.commit(writes)
    return 0


def _estimator_title(estimator: str) -> str:
    return {"mash": "Mash", "jaccard": "Jaccard"}.get(estimator, estimator.capitalize())


def run_tree(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output)
    progress = ctx.progress(args.quiet)
    sketched = _sketched(args, ctx, progress)
    col = sketched.collection
    n = len(col)
    values = _compare(ks.distances, f"a {n}x{n} matrix ({_megabytes(8 * n * n)})", col,
                      estimator=args.estimator, threads=args.threads)
    matrix = _formats.Matrix(col.names, values)
    z = _tree.linkage(matrix.condensed(), n, use_scipy=_tree.scipy_available())
    text = f"[kavrine {_params_text(col, args.estimator)}]" + _tree.newick(z, matrix.labels) + "\n"
    progress.finish(f"{_summary(sketched)}; tree of {_count(n, 'sketch')} in {progress.elapsed():.1f} s")
    outputs.commit([(target, lambda out: _write_bytes(out, _formats.utf8(text)))])
    return 0


# -- collections ------------------------------------------------------------------------------


def run_sketch(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output, "-o", binary=True)
    progress = ctx.progress(args.quiet)
    _set_threads(args.threads)
    sketched = _inputs.collect(args.files, _request(args), ctx.warn, progress=_reading(progress),
                               allow_collections=False)
    col = sketched.collection
    progress.finish(f"{_summary(sketched)}; {_count(len(col), 'sketch')} in {progress.elapsed():.1f} s")
    outputs.commit([(target, lambda out: _write_bytes(out, col.to_bytes()))])
    return 0


def _load(name: str) -> ks.Collection:
    item = _inputs.Input(name)
    try:
        return item.load()
    finally:
        item.close()


def _load_reference(name: str) -> ks.Collection:
    item = _inputs.Input(name)
    try:
        if not item.is_collection:
            raise CliError(f"{item.shown} is not a collection saved by `kavrine sketch`")
        return item.load()
    finally:
        item.close()


def run_info(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output)
    col = _load(args.collection)
    sizes = col.sizes.tolist()
    lengths = col.lengths.tolist()
    if args.json:
        import json

        doc = {"collection": _inputs.display_name(args.collection), **col.params(), "count": len(col),
               "sketches": [{"name": name, "length": length, "hashes": size}
                            for name, length, size in zip(col.names, lengths, sizes)]}
        text = json.dumps(doc, ensure_ascii=False) + "\n"
    else:
        seed = "none (per-process keys)" if col.seed is None else str(col.seed)
        lines = [
            f"# collection: {_inputs.display_name(args.collection)}",
            f"# sketches:   {len(col)}",
            f"# k:          {col.k}",
            f"# num_hashes: {col.num_hashes}",
            f"# seed:       {seed}",
            f"# hash:       {col.hash}",
            f"# min_count:  {col.min_count}",
            "hashes\tlength\tname",
        ]
        lines.extend(f"{size}\t{length}\t{name}" for name, length, size in zip(col.names, lengths, sizes))
        text = "\n".join(lines) + "\n"
    outputs.commit([(target, lambda out: _write_bytes(out, _formats.utf8(text)))])
    return 0


def run_paste(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output, "OUT", binary=True)
    _inputs.check_stdin_once(args.inputs)
    first: Optional[ks.Collection] = None
    merged: Optional[ks.Collection] = None
    for name in args.inputs:
        col = _load(name)
        if first is None:
            first, merged = col, col
            continue
        if col.params() != first.params():
            raise CliError(f"{_inputs.display_name(name)} was sketched with other parameters than "
                           f"{_inputs.display_name(args.inputs[0])}: {_inputs.describe(col.params())} "
                           f"against {_inputs.describe(first.params())}")
        merged = merged + col  # type: ignore[operator]
    assert merged is not None
    result = merged
    outputs.commit([(target, lambda out: _write_bytes(out, result.to_bytes()))])
    return 0


def _sorted_by_distance(pairs: ks.Pairs) -> ks.Pairs:
    order = np.lexsort((pairs.reference, pairs.distance, pairs.query))
    return ks.Pairs(pairs.query[order], pairs.reference[order], pairs.distance[order],
                    pairs.pvalue[order], pairs.shared[order], pairs.total[order],
                    pairs.query_names, pairs.reference_names, pairs.estimator)


def run_search(args: argparse.Namespace, ctx: Context) -> int:
    if args.format == "parquet" and not _formats.parquet_available():
        raise CliError(_formats.PARQUET_MISSING)
    outputs = ctx.outputs
    target = outputs.add(args.output, "-o", binary=args.format in _formats.BINARY_FORMATS)
    references = _load_reference(args.collection)
    progress = ctx.progress(args.quiet)
    _set_threads(args.threads)
    request = _inputs.SketchRequest(per_record=args.per_record, threads=args.threads)
    _formats.check_labels(references.names, args.format)
    sketched = _inputs.collect(args.queries, request, ctx.warn, progress=_reading(progress),
                               parameters=references.params(),
                               check_labels=lambda labels: _formats.check_labels(labels, args.format))
    queries = sketched.collection
    top = args.top
    if top is None and args.max_distance is None and args.max_pvalue is None:
        top = 5
    pairs = _compare(ks.pairs, "the kept pairs", queries, references, estimator=args.estimator,
                     max_distance=args.max_distance, max_pvalue=args.max_pvalue, top_k=top,
                     threads=args.threads)
    if top is None:
        pairs = _sorted_by_distance(pairs)
    progress.finish(f"{_summary(sketched)}; {_count(len(pairs), 'hit')} in {progress.elapsed():.1f} s")
    outputs.commit([(target, lambda out: _formats.write_pairs(pairs, args.format, out))])
    return 0


def run_screen(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output)
    references = _load_reference(args.collection)
    _formats.check_labels(references.names, args.format)
    progress = ctx.progress(args.quiet)
    _set_threads(args.threads)
    reads = _inputs.open_inputs(args.reads)
    try:
        for item in reads:
            if item.is_collection:
                raise CliError(f"{item.shown} is a saved collection; screen reads sequences")
        reading = _reading(progress)
        try:
            result: Any = ks.screen(references, [item.source() for item in reads], threads=args.threads,
                               progress=reading)
        except OSError as exc:
            where = _inputs.display_name(str(exc.filename)) if exc.filename else "input"
            raise CliError(f"{where}: cannot read: {exc.strerror or exc}") from None
        except ValueError as exc:
            raise CliError(str(exc)) from None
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
    progress.finish(f"screened {_count(len(reads), 'input')}: {_count(len(rows), 'reference')} "
                    f"reported in {progress.elapsed():.1f} s")
    outputs.commit([(target, lambda out: _formats.write_screen(result, rows, args.format, out))])
    return 0


def run_pairs(args: argparse.Namespace, ctx: Context) -> int:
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
            raise CliError(f"{item.shown} is not a collection file saved by `kavrine sketch` (the "
                           "workers read it by its path)")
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
    try:
        if args.dask is not None:
            with client_class(args.dask) as client:
                done = pairs_on_dask(client, paths[0], references, **options)
        else:
            import logging

            cluster_class: Any = dask.distributed.LocalCluster
            # The dashboard on any free port (the usual one may be taken); the workers' own reports
            # of a failed task stay quiet, the failure is reported here as one line.
            # Dask's periodic sampling and polling off the cores the tasks run on.
            with dask.config.set(DASK_SETTINGS), \
                    cluster_class(n_workers=args.workers, threads_per_worker=1, dashboard_address=":0",
                                  silence_logs=logging.CRITICAL) as cluster, client_class(cluster) as client:
                done = pairs_on_dask(client, paths[0], references, **options)
    except (ValueError, TypeError) as exc:
        raise CliError(str(exc)) from None
    except OSError as exc:
        raise CliError(f"{exc.filename or 'dask'}: {exc.strerror or exc}") from None
    if not args.quiet:
        ctx.note(f"{_count(len(done.files), 'file')} in {args.output}; {done.computed} of "
                 f"{_count(done.tasks, 'block')} computed by this run")
    return 0


# -- align and profile ------------------------------------------------------------------------

_COMPLEMENT = bytes.maketrans(b"ACGTRYKMBDHVN", b"TGCAYRMKVHDBN")


def reverse_complement(seq: bytes) -> bytes:
    return seq.translate(_COMPLEMENT)[::-1]


def _align_inputs(args: argparse.Namespace) -> Tuple[Tuple[str, bytes], Tuple[str, bytes]]:
    files = list(args.files)
    wanted = (args.query_seq is None) + (args.target_seq is None)
    if len(files) != wanted:
        raise CliError("align needs a QUERY and a TARGET: two FASTA files, or --query-seq / "
                       "--target-seq for literal sequences")
    _inputs.check_stdin_once(files)
    for name in files:
        if name != _inputs.STDIN and not os.path.exists(name):
            raise CliError(f"{name}: cannot read: No such file or directory (literal sequences "
                           "are given with --query-seq and --target-seq)")
    sides = []
    for role, literal, option in (("query", args.query_seq, "--query-seq"),
                                  ("target", args.target_seq, "--target-seq")):
        if literal is not None:
            sides.append((role, _inputs.literal_sequence(literal, option)))
        else:
            sides.append(_inputs.first_record(files.pop(0), role))
    return sides[0], sides[1]


def run_align(args: argparse.Namespace, ctx: Context) -> int:
    target = ctx.outputs.add(args.output)
    (query_name, query), (target_name, target_seq) = _align_inputs(args)
    kavrine = _kavrine()
    function = kavrine.align_global if args.global_ else kavrine.align_local
    scores = (args.match, args.mismatch, args.gap)
    result = _module_call(function, query, target_seq, *scores)
    strand = "forward"
    if args.strand == "both":
        reverse = _module_call(function, reverse_complement(query), target_seq, *scores)
        forward_score, reverse_score = int(result["score"]), int(reverse["score"])
        if reverse_score > forward_score:
            result = reverse
            strand = f"reverse complement of the query (score {reverse_score}; forward {forward_score})"
        else:
            strand = f"forward (score {forward_score}; reverse complement {reverse_score})"
    text = _alignment_view.render(
        result,
        "global" if args.global_ else "local",
        (query_name, target_name),
        (len(query), len(target_seq)),
        scores,
        strand,
    )
    ctx.outputs.commit([(target, lambda out: _write_bytes(out, _formats.utf8(text)))])
    return 0


def run_profile(args: argparse.Namespace, ctx: Context) -> int:
    outputs = ctx.outputs
    target = outputs.add(args.output)
    kavrine = _kavrine()
    records = _inputs.fasta_records(args.file)
    sequence = b"N".join(seq for _, seq in records)
    del records
    text = _module_call(kavrine.kmer_profile_json, sequence, args.k)
    del sequence
    outputs.commit([(target, lambda out: _write_text(out, text))])
    return 0


def _write_bytes(out: BinaryIO, data: bytes) -> None:
    out.write(data)


def _write_text(out: BinaryIO, text: str) -> None:
    out.write(text.encode("ascii"))
    out.write(b"\n")
