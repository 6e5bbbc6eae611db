"""All pairs and queries of saved collections on a Dask cluster, written as Parquet.

    from dask.distributed import Client
    from kavrine_sketch.distributed import pairs_on_dask

    client = Client("tcp://scheduler:8786")          # or LocalCluster(), SLURMCluster(), ...
    pairs_on_dask(client, "genomes.ksk", out="hits/", max_distance=0.05)
    hits = pandas.read_parquet("hits/")              # equal to ks.pairs(ks.load("genomes.ksk"), ...)

The work is cut into blocks of `block` queries x `block` references; each block is one Dask task
that loads its slices of the collections, compares them with the compiled code and writes one
Parquet file. Every file is written under a temporary name and renamed when complete, so a task
that fails, or whose worker dies, never leaves a partial file, and a second run into the same
`out` computes only what is missing.

Layout of `out` (names starting with "_" or "." are skipped by pandas, pyarrow and Dask readers):

    _kavrine_pairs.json          what the folder holds: inputs (counts, parameters, fingerprints),
                                 estimator, bounds, top_k and block; a run with anything else
                                 refuses to write here
    part-IIIII-JJJJJ.parquet     without top_k: the kept pairs of query block I x reference block J
    part-IIIII.parquet           with top_k: the top_k nearest references of each query of block I
    _blocks/block-IIIII-JJJJJ.candidates
                                 with top_k: the candidates of block (I, J) (Parquet), until every
                                 query block they feed is merged; the folder is removed when a run
                                 completes (the suffix keeps Dask's reader, which looks for
                                 *.parquet in every subfolder, away from them)
    .<name>.<random>.partial     a file being written (removed by the run that made it)

Columns: those of `Pairs.to_arrow` (query and reference as global indices). Each file's rows are in the order of
`kavrine_sketch.pairs`: by query, then by reference (with top_k: by distance, ties by reference).

This module imports Dask, `distributed` and pyarrow (`pip install 'kavrine[dask]'`); nothing
else in kavrine_sketch does.
"""
from __future__ import annotations

import json
import os
import threading
import uuid
import warnings
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from distributed import Client, Future, as_completed

from . import load
from ._collection import Collection
from ._compare import Pairs, _estimator_code, _hit_filter, pairs, unsized, warn_unsized
from ._errors import InputError, ParameterError, ParameterTypeError, SketchWarning
from ._files import write_atomically
from ._params import check_threads

__all__ = ["DASK_SETTINGS", "DaskPairs", "SCHEMA", "pairs_on_dask"]

# The columns of every result file: those of Pairs.to_arrow.
SCHEMA = Pairs.arrow_schema()

MANIFEST = "_kavrine_pairs.json"
BLOCKS = "_blocks"
# zstd: about half the bytes of snappy on these tables for a few percent more writing time
# (bench/bench_dask.py prints both).
COMPRESSION = "zstd"
# Each result file's Parquet metadata names the inputs its rows come from (their fingerprints);
# a resume keeps only the files that name this job's inputs.
STAMP_KEY = b"kavrine.inputs"

# Dask settings for clusters whose workers each run one CPU-bound task per core. Dask's defaults
# sample every worker's stack every 10 ms, tick every event loop every 20 ms and poll every
# worker's memory every 100 ms: an idle LocalCluster of two workers then uses about 0.3 of a core,
# taken from the tasks (bench/bench_dask.py measures it); with these, a few hundredths. Set them
# where the cluster is made: `with dask.config.set(DASK_SETTINGS): LocalCluster(...)`, or as
# DASK_* environment variables of the workers (docs/distributed.md).
DASK_SETTINGS: Dict[str, Any] = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "1s",
    "distributed.admin.system-monitor.interval": "5s",
    "distributed.worker.memory.monitor-interval": "1s",
}


class DaskPairs(NamedTuple):
    """What `pairs_on_dask` did: the result files (sorted) and how many tasks the whole job has
    and how many this call ran (the others were finished by an earlier run into `out`)."""

    out: str
    files: List[str]
    tasks: int
    computed: int


# -- what crosses to the workers ---------------------------------------------------------------

@dataclass(frozen=True)
class _File:
    """A saved collection that every worker reads at `path`; `fingerprint` is what the client saw
    there (a task refuses a file that changed since)."""

    path: str
    fingerprint: str


@dataclass(frozen=True)
class _Settings:
    estimator: str
    max_distance: Optional[float]
    max_pvalue: Optional[float]
    top_k: Optional[int]
    threads: int


@dataclass(frozen=True)
class _Block:
    """Queries [q0, q1) against references [r0, r1); with `one` both are slices of the query
    collection (I <= J: the block of the triangle)."""

    q0: int
    q1: int
    r0: int
    r1: int
    one: bool
    path: str
    settings: _Settings
    stamp: bytes


@dataclass(frozen=True)
class _Merge:
    """The top_k of queries [q0, q1) from the candidate files `inputs`."""

    q0: int
    q1: int
    top_k: int
    inputs: Tuple[str, ...]
    path: str
    stamp: bytes


class _Info(NamedTuple):
    sketches: int
    params: Dict[str, Any]
    fingerprint: str
    unsized: Tuple[int, List[str]]  # sketches without a sequence length (see _compare.unsized)


# -- worker side: loading ----------------------------------------------------------------------

_LOADED: "OrderedDict[Tuple[Any, ...], Tuple[Collection, str]]" = OrderedDict()
_LOADED_LOCK = threading.Lock()
_KEEP_LOADED = 4


def _load(path: str) -> Tuple[Collection, str]:
    """The collection saved at `path` and its fingerprint, loaded (read and checked) once per
    worker process and kept while the file stays the same."""
    st = os.stat(path)
    key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    with _LOADED_LOCK:
        if key in _LOADED:
            _LOADED.move_to_end(key)
            return _LOADED[key]
        col = load(path)  # read into memory: the values compared are those fingerprinted here
        entry = (col, col.fingerprint())
        _LOADED[key] = entry
        while len(_LOADED) > _KEEP_LOADED:
            _LOADED.popitem(last=False)
        return entry


def _resolve(source: Union[_File, Collection]) -> Collection:
    if isinstance(source, Collection):
        return source
    col, fingerprint = _load(source.path)
    if fingerprint != source.fingerprint:
        raise InputError(f"{source.path}: the collection changed since the run started")
    return col


def _describe_file(path: str) -> _Info:
    col, fingerprint = _load(path)
    return _Info(len(col), dict(col.params()), fingerprint, unsized(col))


# -- worker side: blocks and merges ------------------------------------------------------------

def _table(parts: Sequence[Tuple[Pairs, int, int]]) -> pa.Table:
    """One table from `pairs` results of slices starting at global indices (q0, r0)."""
    tables = [p.to_arrow(query_offset=q0, reference_offset=r0) for p, q0, r0 in parts]
    return pa.concat_tables(tables).combine_chunks() if tables else SCHEMA.empty_table()


def _compute_block(job: _Block, queries: Union[_File, Collection],
                   references: Union[_File, Collection, None]) -> pa.Table:
    """The pairs of one block with global indices: the pairs i < j of a diagonal block of one
    collection; every pair of any other block (with top_k and one collection, both directions,
    since each sketch of the block is a query)."""
    s = job.settings

    def compare(a: Collection, b: Optional[Collection]) -> Pairs:
        with warnings.catch_warnings():
            # Sketches without length: the client said so once for the run (pairs_on_dask).
            warnings.simplefilter("ignore", SketchWarning)
            return pairs(a, b, estimator=s.estimator, max_distance=s.max_distance,
                         max_pvalue=s.max_pvalue, top_k=s.top_k, threads=s.threads)

    qc = _resolve(queries)
    rc = qc if references is None else _resolve(references)
    a = qc[job.q0:job.q1]
    if job.one and (job.q0, job.q1) == (job.r0, job.r1):
        return _table([(compare(a, None), job.q0, job.q0)])
    b = rc[job.r0:job.r1]
    parts = [(compare(a, b), job.q0, job.r0)]
    if job.one and s.top_k is not None:
        parts.append((compare(b, a), job.r0, job.q0))
    return _table(parts)


def _write_atomically(table: pa.Table, path: str, stamp: bytes) -> None:
    """Writes `table` to a temporary file beside `path`, with `stamp` in its metadata, flushes it
    to disk and renames it: `path` is either absent or complete, whatever happens to this
    process."""
    table = table.replace_schema_metadata({STAMP_KEY: stamp})
    with write_atomically(path) as tmp:
        pq.write_table(table, tmp, compression=COMPRESSION)


def _run_block(job: _Block, queries: Union[_File, Collection],
               references: Union[_File, Collection, None]) -> int:
    """A block task: computes the block and writes its file; the number of rows."""
    table = _compute_block(job, queries, references)
    os.makedirs(os.path.dirname(job.path), exist_ok=True)
    _write_atomically(table, job.path, job.stamp)
    return int(table.num_rows)


def _top_k(table: pa.Table, q0: int, q1: int, k: int) -> pa.Table:
    """The rows of queries [q0, q1), each query's k nearest (by distance, ties by reference),
    ordered by query, distance and reference."""
    query = table.column("query").to_numpy()
    inside = np.flatnonzero((query >= q0) & (query < q1))
    query = query[inside]
    distance = table.column("distance").to_numpy()[inside]
    reference = table.column("reference").to_numpy()[inside]
    order = np.lexsort((reference, distance, query))
    query = query[order]
    # Rank within each query's run of rows: position minus where the run starts.
    position = np.arange(len(order))
    starts = np.ones(len(order), dtype=bool)
    starts[1:] = query[1:] != query[:-1]
    run_start = np.maximum.accumulate(np.where(starts, position, 0)) if len(order) else position
    keep = inside[order[position - run_start < k]]
    return table.take(pa.array(keep, type=pa.int64()))


def _run_merge(job: _Merge) -> int:
    """A merge task: the global top_k of one query block from its blocks' candidate files."""
    tables = [pq.read_table(path, schema=SCHEMA) for path in job.inputs]
    table = pa.concat_tables(tables) if tables else SCHEMA.empty_table()
    result = _top_k(table, job.q0, job.q1, job.top_k)
    _write_atomically(result, job.path, job.stamp)
    return int(result.num_rows)


# -- worker side: the output folder --------------------------------------------------------------

def _is_partial(name: str) -> bool:
    return name.startswith(".") and name.endswith(".partial")


def _open_out(out: str, manifest: Dict[str, Any]) -> List[str]:
    """Makes `out` ready for this run: creates it and its manifest, or checks that the manifest
    it holds describes this very job. The finished files, relative to `out`."""
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, MANIFEST)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            before = json.load(f)
        if before != manifest:
            raise ParameterError(f"{out} holds the results of another job; it was made with "
                             f"{json.dumps(before, sort_keys=True)}, this run asks for "
                             f"{json.dumps(manifest, sort_keys=True)}: choose another folder")
    else:
        foreign = sorted(n for n in os.listdir(out) if not _is_partial(n))
        if foreign:
            raise ParameterError(f"{out} is not empty and holds no {MANIFEST}: choose another folder "
                             f"(it holds {', '.join(foreign[:5])}{', ...' if len(foreign) > 5 else ''})")
        with write_atomically(path) as tmp, open(tmp, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1, sort_keys=True)
            f.write("\n")
    done = [n for n in os.listdir(out) if n.endswith(".parquet") and not n.startswith((".", "_"))
            and os.path.isfile(os.path.join(out, n))]
    blocks = os.path.join(out, BLOCKS)
    if os.path.isdir(blocks):
        done += [f"{BLOCKS}/{n}" for n in os.listdir(blocks)
                 if n.endswith(".candidates") and not n.startswith(".")
                 and os.path.isfile(os.path.join(blocks, n))]
    stamp = _stamp(manifest)
    kept = [n for n in done if _holds_rows_of(os.path.join(out, n), stamp)]
    for name in set(done) - set(kept):
        os.unlink(os.path.join(out, name))  # computed again by this run
    return kept


def _stamp(manifest: Dict[str, Any]) -> bytes:
    """What each result file of the job of `manifest` carries: its inputs' fingerprints."""
    fingerprints = [None if manifest[role] is None else manifest[role]["fingerprint"]
                    for role in ("queries", "references")]
    return json.dumps(fingerprints).encode()


def _holds_rows_of(path: str, stamp: bytes) -> bool:
    """Whether the finished file at `path` is whole Parquet with the result columns, computed
    from the inputs `stamp` names (a file from other bytes, an older run or damaged is not)."""
    try:
        schema = pq.read_schema(path)
    except (OSError, pa.ArrowException):
        return False
    return (schema.metadata or {}).get(STAMP_KEY) == stamp and schema.remove_metadata().equals(SCHEMA)


def _close_out(out: str, complete: bool) -> None:
    """Removes what tasks of this run left behind (the temporary files of killed workers) and,
    once every result is written, the candidate files of top_k."""
    blocks = os.path.join(out, BLOCKS)
    for folder in (out, blocks):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            if _is_partial(name) or (complete and folder == blocks):
                try:
                    os.unlink(os.path.join(folder, name))
                except FileNotFoundError:
                    pass
    if complete and os.path.isdir(blocks):
        os.rmdir(blocks)


# -- client side ---------------------------------------------------------------------------------

Source = Union[str, "os.PathLike[str]", Collection]


def _check_positive(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ParameterError(f"{name} must be a positive int, got {value!r}")
    return int(value)


def _inspect(client: Client, source: Source, role: str) -> Tuple[Union[_File, Collection], _Info]:
    """What a task is given for `source`, and its size, parameters and fingerprint. A path is
    read by a worker (the client may not see the workers' files); a collection is read here."""
    if isinstance(source, Collection):
        fingerprint = source.fingerprint()  # ValueError for seed=None sketches
        return source, _Info(len(source), dict(source.params()), fingerprint, unsized(source))
    if isinstance(source, (str, os.PathLike)):
        path = os.path.abspath(os.fspath(source))
        info = client.submit(_describe_file, path, pure=False,
                             key=f"kavrine-describe-{uuid.uuid4().hex}").result()
        return _File(path, info.fingerprint), _Info(*info)
    raise ParameterTypeError(f"{role} must be a saved collection's path or a Collection, not "
                    f"{type(source).__name__}")


def _empty(params: Dict[str, Any]) -> Collection:
    return Collection([], np.zeros(0, "<u8"), np.zeros(1, "<u8"), np.zeros(0, "<u8"), **params)


def _ranges(count: int, block: int) -> List[Tuple[int, int]]:
    return [(start, min(start + block, count)) for start in range(0, count, block)]


def pairs_on_dask(client: Client, queries: Source, references: Optional[Source] = None,
                  out: Union[str, "os.PathLike[str]"] = "hits/", estimator: str = "mash",
                  max_distance: Optional[float] = 0.05, max_pvalue: Optional[float] = None,
                  top_k: Optional[int] = None, block: int = 5000, threads: int = 1) -> DaskPairs:
    """`kavrine_sketch.pairs` on a Dask cluster, written to `out` as Parquet files.

    queries, references: saved collections (paths every worker can read) or collections
        (sent to every worker once). Without `references`: the pairs i < j of `queries` (with
        top_k, each sketch's nearest among the others); with them: queries x references.
    out: the result folder (see the module's documentation for its layout). The rows of all its
        result files, sorted, equal `kavrine_sketch.pairs` with the same arguments exactly; read
        them with `pandas.read_parquet(out)` or `dask.dataframe.read_parquet(out)`. A run into a
        folder made by an interrupted run with the same inputs and arguments computes only the
        missing files; with other ones it raises ValueError.
    estimator, max_distance, max_pvalue, top_k: as in `kavrine_sketch.pairs` (note the default
        max_distance=0.05: all pairs of a large collection do not fit anywhere).
    block: sketches per side of a block (one task computes up to block x block pairs; about
        8 bytes x num_hashes x 2 x block of sketches in memory).
    threads: the compiled code's threads in each task; 1 suits workers with one thread per core.

    Waits for every task. When some fail, the others still finish and are kept; the first
    failure is raised. Returns a `DaskPairs`.
    """
    _estimator_code(estimator)
    _hit_filter(max_distance, max_pvalue, top_k)
    block = _check_positive("block", block)
    threads = check_threads(_check_positive("threads", threads))
    q_source, q_info = _inspect(client, queries, "queries")
    r_source: Union[_File, Collection, None] = None
    r_info: Optional[_Info] = None
    if references is not None:
        r_source, r_info = _inspect(client, references, "references")
        _empty(q_info.params).check_compatible(_empty(r_info.params))
    one = references is None
    counted = [q_info.unsized] + ([] if r_info is None else [r_info.unsized])
    if sum(count for count, _ in counted):
        warn_unsized(sum(count for count, _ in counted), [n for _, names in counted for n in names][:3],
                     stacklevel=2)
    out = os.path.abspath(os.fspath(out))
    settings = _Settings(estimator, None if max_distance is None else float(max_distance),
                         None if max_pvalue is None else float(max_pvalue), top_k, threads)

    def described(info: Optional[_Info]) -> Optional[Dict[str, Any]]:
        return None if info is None else {"count": info.sketches, "params": info.params,
                                          "fingerprint": info.fingerprint}

    manifest = {"job": "kavrine_sketch.distributed.pairs_on_dask", "format": 1,
                "queries": described(q_info), "references": described(r_info),
                "estimator": estimator, "max_distance": settings.max_distance,
                "max_pvalue": settings.max_pvalue, "top_k": top_k, "block": block}
    done = set(client.submit(_open_out, out, manifest, pure=False,
                             key=f"kavrine-open-{uuid.uuid4().hex}").result())

    q_ranges = _ranges(q_info.sketches, block)
    r_ranges = q_ranges if r_info is None else _ranges(r_info.sketches, block)
    width = max(5, len(str(max(len(q_ranges), len(r_ranges)))))
    grid = [(i, j) for i in range(len(q_ranges)) for j in range(i if one else 0, len(r_ranges))]

    def block_name(i: int, j: int) -> str:
        stem = f"block-{i:0{width}d}-{j:0{width}d}" if top_k else f"part-{i:0{width}d}-{j:0{width}d}"
        return f"{BLOCKS}/{stem}.candidates" if top_k else f"{stem}.parquet"

    def merge_name(i: int) -> str:
        return f"part-{i:0{width}d}.parquet"

    # Which blocks feed the top_k of query block i.
    feeds: Dict[int, List[Tuple[int, int]]] = {}
    if top_k:
        for i, j in grid:
            feeds.setdefault(i, []).append((i, j))
            if one and i != j:
                feeds.setdefault(j, []).append((i, j))
        merges = [i for i in range(len(q_ranges)) if merge_name(i) not in done]
        wanted = {ij for i in merges for ij in feeds.get(i, [])}
        blocks = [ij for ij in grid if ij in wanted and block_name(*ij) not in done]
        results = [os.path.join(out, merge_name(i)) for i in range(len(q_ranges))]
        tasks = len(grid) + len(q_ranges)
    else:
        merges = []
        blocks = [ij for ij in grid if block_name(*ij) not in done]
        results = [os.path.join(out, block_name(*ij)) for ij in grid]
        tasks = len(grid)

    if blocks or merges:
        computed = _run(client, out, q_source, r_source, settings, q_ranges, r_ranges, blocks,
                        merges, feeds, block_name, merge_name, one, _stamp(manifest))
    else:
        computed = 0
    return DaskPairs(out, sorted(results), tasks, computed)


def _run(client: Client, out: str, q_source: Union[_File, Collection],
         r_source: Union[_File, Collection, None], settings: _Settings,
         q_ranges: List[Tuple[int, int]], r_ranges: List[Tuple[int, int]],
         blocks: List[Tuple[int, int]], merges: List[int],
         feeds: Dict[int, List[Tuple[int, int]]], block_name: Any, merge_name: Any,
         one: bool, stamp: bytes) -> int:
    """Runs the missing blocks (largest first) and, as the blocks feeding a query block finish,
    its merge; waits for all of them; cleans `out`. The number of tasks run."""
    run_id = uuid.uuid4().hex[:12]
    # A collection goes to every worker once; a worker that dies and comes back fetches it from
    # another one, so no block loses its input.
    q_arg: Any = q_source
    r_arg: Any = r_source
    if isinstance(q_source, Collection):
        q_arg = client.scatter(q_source, broadcast=True, hash=False)  # type: ignore[no-untyped-call]
    if isinstance(r_source, Collection):
        r_arg = client.scatter(r_source, broadcast=True, hash=False)  # type: ignore[no-untyped-call]

    # A block's cost: every query probes the whole block's index, also in a diagonal block of one
    # collection (which then compares only half of its pairs). Diagonal blocks go first among
    # equals: neighbouring sketches (records of one file, samples of one study) are the related
    # ones more often than not, and related pairs are what costs most; started last, they would
    # keep one worker busy while the others idle.
    def size(ij: Tuple[int, int]) -> int:
        (q0, q1), (r0, r1) = q_ranges[ij[0]], r_ranges[ij[1]]
        return (q1 - q0) * (r1 - r0)

    order = sorted(blocks, key=lambda ij: (-size(ij), not (one and ij[0] == ij[1]), ij))
    jobs = [_Block(*q_ranges[i], *r_ranges[j], one, os.path.join(out, block_name(i, j)), settings,
                   stamp) for i, j in order]
    keys = [f"kavrine-block-{i}-{j}-{run_id}" for i, j in order]
    missing = set(blocks)
    waiting = {i: sum(1 for ij in feeds.get(i, []) if ij in missing) for i in merges}
    futures = client.map(_run_block, jobs, queries=q_arg, references=r_arg, key=keys)
    by_key = dict(zip(keys, order))
    del jobs

    pending = as_completed(futures)  # type: ignore[no-untyped-call]
    del futures  # each result is dropped once seen: a lost worker never causes a recomputation
    failed: List["Future[Any]"] = []
    computed = 0

    def merge(i: int) -> "Future[Any]":
        job = _Merge(*q_ranges[i], settings.top_k or 0,
                     tuple(os.path.join(out, block_name(*ij)) for ij in feeds.get(i, [])),
                     os.path.join(out, merge_name(i)), stamp)
        return client.submit(_run_merge, job, key=f"kavrine-merge-{i}-{run_id}", priority=1)

    try:
        for i in [i for i, n in waiting.items() if n == 0]:
            pending.add(merge(i))  # type: ignore[no-untyped-call]
        for future in pending:
            if future.status != "finished":
                failed.append(future)
                continue
            computed += 1
            ij = by_key.get(future.key)
            del future
            if ij is None or not merges:
                continue
            for i in {ij[0], ij[1]} if one else {ij[0]}:
                if i in waiting:
                    waiting[i] -= 1
                    if waiting[i] == 0:
                        pending.add(merge(i))  # type: ignore[no-untyped-call]
    except BaseException:
        pending.clear()  # type: ignore[no-untyped-call]  # the tasks not started are forgotten; running ones end with a whole file
        raise
    # No task of this run is running now: what they left half-written can go.
    complete = not failed and all(n == 0 for n in waiting.values())
    client.submit(_close_out, out, complete, pure=False, key=f"kavrine-close-{run_id}").result()
    if failed:
        failed[0].result()  # raises the task's exception with its traceback
    return computed
