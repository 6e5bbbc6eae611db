"""`sketch`: FASTA/FASTQ inputs to a collection, in parallel, streamed, interruptible."""
from __future__ import annotations

import concurrent.futures as cf
import os
import threading
import time
import warnings
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native
from ._collection import Collection, estimated_size
from ._errors import Cancelled, FileError, InputError, ParameterError, ParameterTypeError, ProteinWarning, SketchWarning
from ._inputs import PIECE, Input, Source, sources, text_pieces
from ._params import SketchParams, check_int, check_threads

# Inputs larger than this (uncompressed FASTA) are cut into parts of this size and sketched in
# parallel, so that one big genome also uses every worker.
PART = 32 << 20


class Progress(NamedTuple):
    """What `sketch` has done so far, as passed to its `progress` callable."""

    bytes_done: int               # bytes of sequence text read (after decompression)
    bytes_total: Optional[int]    # total, when every input is uncompressed; else None
    inputs_done: int
    inputs_total: int


class _Job(NamedTuple):
    source: Source
    part: Optional[Tuple[int, int, bool, bool, bytes]]  # (start, stop, inside, at_line_start, context)
    part_index: int
    open_end: bool = False  # the next part continues this part's last record


READS = ("auto", "fastq", "all", "none")


class Options(NamedTuple):
    """What every job of one call sketches with, and which inputs are read sets (see `sketch`)."""

    params: SketchParams
    per_record: bool = False
    reads: str = "auto"
    genome_size: Optional[int] = None

    def read_set(self, fastq: bool) -> bool:
        """Whether a whole-input sketch of FASTQ (or FASTA) text is a read set."""
        if self.per_record or self.reads == "none":
            return False
        if self.reads == "auto":
            return fastq or self.params.min_count > 1 or self.genome_size is not None
        return fastq or self.reads == "all"


def check_reads(reads: Any, genome_size: Any, per_record: bool, min_count: int) -> Optional[int]:
    """Checks `reads` and `genome_size` of `sketch`; the genome size as an int, or None."""
    if not isinstance(reads, str) or reads not in READS:
        raise ParameterError(f"reads must be one of {', '.join(map(repr, READS))}, got {reads!r}")
    if reads == "none" and min_count > 1:
        raise ParameterError("min_count filters read sets: with reads='none' no input is one")
    if genome_size is None:
        return None
    size = check_int("genome_size", genome_size, 1, (1 << 64) - 1)
    if per_record or reads == "none":
        raise ParameterError("genome_size is the length of a whole read set's sketch: it applies "
                             "neither with per_record=True nor with reads='none'")
    return size


# The defaults of sketch's k, num_hashes, seed, hash and min_count: with params=, none may differ.
_DEFAULT_ARGUMENTS = (21, None, 42, "kavrine", 1)


def check_progress(progress: Any) -> None:
    if progress is not None and not callable(progress):
        raise ParameterTypeError("progress must be callable or None")


def sketch(inputs: Union[Input, Sequence[Input]], k: int = 21, num_hashes: Optional[int] = None,
           seed: Optional[int] = 42, hash: str = "kavrine", per_record: bool = False,
           min_count: int = 1, threads: Optional[int] = None,
           progress: Optional[Callable[[Progress], Any]] = None,
           params: Optional[SketchParams] = None, reads: str = "auto",
           genome_size: Optional[int] = None) -> Collection:
    """Sketches FASTA or FASTQ inputs into a collection.

    inputs: a path, bytes holding FASTA/FASTQ text, a binary file object, or a list of these;
        plain, gzip (bgzip too), bzip2, xz or (with the `zstandard` package) zstd, recognised by
        content.
    k: k-mer length (1-32). num_hashes: sketch size (bottom-k MinHash; default 1000 for murmur3,
        Mash's, and 1024 for kavrine).
    seed: the hash seed (default 42): equal inputs give identical sketches in every process and on
        every machine. None uses the per-process keys of the `kavrine` module (same sketches as
        its matrix functions, in this process only; such collections cannot be saved).
    hash: "kavrine" (fast, seeded) or "murmur3" (MurmurHash3 x64, Mash's and sourmash's hash:
        sketches equal `mash sketch` with the same k, size and seed, default 42).
    per_record: one sketch per record (named by its id) instead of one per input (named by the
        file name without suffixes); with records joined, no k-mer spans two records.
    min_count: keep only k-mers seen at least this many times, in read sets (drops sequencing
        errors; each sketch keeps the value it was made with, 1 for a genome).
    threads: inputs and parts sketched at once, 1 to 4096 (default: KAVRINE_NUM_THREADS or the
        CPUs).
    progress: called with a `Progress` at most ten times a second, from the calling thread.
    params: k, num_hashes, seed, hash and min_count as one `SketchParams`, instead of those
        keyword arguments (giving both is a ParameterError).
    reads: which inputs are read sets (as Mash's `-r`): "auto" (default) FASTQ inputs, and every
        input when min_count > 1 or genome_size is given (Mash's -m and -g imply -r); "fastq"
        FASTQ inputs only (min_count never filters FASTA: genomes beside reads); "all" every
        input (FASTA reads); "none" no input. A read set's sketch (one per input) has for its
        length the genome size Mash stores: `genome_size` when given, else Mash's estimate of
        the distinct k-mers kept (hashes held / the share of the hash space below the largest).
        Other sketches' length is the sequence bytes of their records of at least k bytes (as
        Mash: shorter records hold no k-mer and are not counted).
    genome_size: the length stored for read sets (Mash's `-g`), instead of the estimate.

    Raises FileError (an OSError) for a missing or unreadable input, InputError (a ValueError)
    for text that is neither FASTA nor FASTQ or corrupt compressed data (naming the input),
    ParameterError / ParameterTypeError for bad arguments, and warns (SketchWarning) for a sketch
    with no k-mer (ProteinWarning when the input looks like protein).
    """
    if params is None:
        given = {} if num_hashes is None else {"num_hashes": num_hashes}  # None: the hash's default
        params = SketchParams(k=k, seed=seed, hash=hash, min_count=min_count, **given)
    elif not isinstance(params, SketchParams):
        raise ParameterTypeError(f"params must be a SketchParams or None, not {type(params).__name__}")
    elif (k, num_hashes, seed, hash, min_count) != _DEFAULT_ARGUMENTS:
        raise ParameterError("give the parameters either as params= or as k=, num_hashes=, seed=, "
                             "hash=, min_count=, not both")
    threads = check_threads(threads)
    check_progress(progress)
    size = check_reads(reads, genome_size, bool(per_record), params.min_count)
    options = Options(params, bool(per_record), reads, size)
    srcs = sources(inputs)
    jobs, results = execute(srcs, options, threads, progress)
    return _assemble(srcs, jobs, results, options)


def execute(srcs: List[Source], options: Options, threads: int,
            progress: Optional[Callable[[Progress], Any]],
            screen: Optional[np.ndarray] = None) -> Tuple[List[_Job], List[Any]]:
    """Runs one sketcher per input (or per part of a large uncompressed FASTA input) on `threads`
    threads; returns the jobs and, per job, what its sketcher made (and its screen counts).
    Ctrl-C (or any exception) stops every job between two pieces and is raised here."""
    try:
        return _execute(srcs, options, threads, progress, screen)
    finally:
        for src in srcs:
            src.close()  # streams whose job never ran, or stopped early


def _execute(srcs: List[Source], options: Options, threads: int,
             progress: Optional[Callable[[Progress], Any]],
             screen: Optional[np.ndarray]) -> Tuple[List[_Job], List[Any]]:
    jobs: List[_Job] = []
    for src in srcs:
        parts = _plan(src, options, threads)
        if parts is None:
            jobs.append(_Job(src, None, 0))
        else:
            jobs.extend(_Job(src, part, i, i + 1 < len(parts) and bool(parts[i + 1][2]))
                        for i, part in enumerate(parts))

    totals = [s.size for s in srcs]
    state = _State(jobs, None if any(t is None for t in totals) else sum(totals))  # type: ignore[arg-type]
    results: List[Any] = [None] * len(jobs)
    with cf.ThreadPoolExecutor(max_workers=min(threads, max(1, len(jobs))),
                               thread_name_prefix="kavrine-sketch") as pool:
        futures: Dict[Any, int] = {}
        try:
            for i, job in enumerate(jobs):
                futures[pool.submit(_run_job, job, options, state, screen)] = i
            pending = set(futures)
            last_report = 0.0
            while pending:
                done, pending = cf.wait(pending, timeout=0.05, return_when=cf.FIRST_EXCEPTION)
                for f in done:
                    results[futures[f]] = f.result()  # raises the job's exception
                if progress is not None:
                    now = time.monotonic()
                    if now - last_report >= 0.1 or not pending:
                        last_report = now
                        progress(state.snapshot())
        except BaseException:
            state.cancel.set()  # the jobs stop between pieces; the pool waits for them
            for f in futures:
                f.cancel()
            raise
    return jobs, results


class _State:
    """Shared by the jobs: the cancel flag and the progress counters."""

    def __init__(self, jobs: List[_Job], bytes_total: Optional[int]) -> None:
        self.cancel = threading.Event()
        self.lock = threading.Lock()
        self.bytes_done = 0
        self.inputs_done = 0
        self.jobs_left: Dict[int, int] = {}  # input index -> its jobs not yet finished
        for job in jobs:
            self.jobs_left[job.source.index] = self.jobs_left.get(job.source.index, 0) + 1
        self.inputs_total = len(self.jobs_left)
        self.bytes_total = bytes_total

    def job_done(self, index: int) -> None:
        with self.lock:
            self.jobs_left[index] -= 1
            if self.jobs_left[index] == 0:
                self.inputs_done += 1

    def add(self, n: int) -> None:
        with self.lock:
            self.bytes_done += n

    def snapshot(self) -> Progress:
        with self.lock:
            return Progress(self.bytes_done, self.bytes_total, self.inputs_done, self.inputs_total)


def _plan(src: Source, options: Options,
          threads: int) -> Optional[List[Tuple[int, int, bool, bool, bytes]]]:
    """The parts of a large uncompressed FASTA input, or None to read it in one go."""
    if (threads < 2 or options.params.min_count > 1 or src.compression is not None
            or src.kind not in ("path", "bytes")):
        return None
    if src.size is None or src.size < 2 * PART:
        return None
    parts = _native.plan_parts(src.obj, options.params.k, options.per_record, PART)
    return parts if len(parts) > 1 else None


def _run_job(job: _Job, options: Options, state: _State,
             screen: Optional[np.ndarray] = None) -> Any:
    src = job.source
    sketcher = _native.StreamSketcher(options.params, options.per_record, screen,
                                      options.reads != "fastq")
    if job.part is not None:
        start, stop, inside, at_line_start, context = job.part
        if inside:
            sketcher.resume(context, at_line_start)
        _feed_range(sketcher, src, start, stop, state)
    elif src.kind == "bytes" and src.compression is None:
        _feed_range(sketcher, src, 0, len(src.obj), state)
    elif src.kind == "path" and src.compression is None:
        _feed_range(sketcher, src, 0, src.size or 0, state)
    else:
        for piece in text_pieces(src, state.cancel):
            if state.cancel.is_set():
                raise Cancelled()
            _named(src, sketcher.feed, piece, 0, len(piece))
            state.add(len(piece))
    _named(src, sketcher.finish, job.open_end)
    state.job_done(src.index)
    if screen is not None:
        return sketcher.take(), sketcher.screen_counts()
    return sketcher.take()


def _named(src: Source, call: Callable[..., None], *args: Any) -> None:
    """Runs a call of the sketcher; its InputError (text that is neither FASTA nor FASTQ) and
    FileError (the file could not be read) name the input."""
    try:
        call(*args)
    except InputError as e:
        raise InputError(f"{src.label}: {e}") from None
    except FileError as e:
        if e.errno is None:
            raise FileError(f"{src.label}: {e}") from None
        raise FileError(e.errno, f"{src.label}: {e.strerror or e}") from None


def _feed_range(sketcher: Any, src: Source, start: int, stop: int, state: _State) -> None:
    """Feeds [start, stop) of an uncompressed input in pieces, checking for cancellation."""
    if src.kind == "bytes":
        for at in range(start, stop, PIECE):
            if state.cancel.is_set():
                raise Cancelled()
            end = min(at + PIECE, stop)
            _named(src, sketcher.feed, src.obj, at, end)
            state.add(end - at)
        return
    try:
        fd = os.open(src.obj, os.O_RDONLY)
    except OSError as e:
        raise FileError.of(e) from None
    try:
        for at in range(start, stop, PIECE):
            if state.cancel.is_set():
                raise Cancelled()
            end = min(at + PIECE, stop)
            _named(src, sketcher.feed_file, fd, at, end)
            state.add(end - at)
    finally:
        os.close(fd)


def _assemble(srcs: List[Source], jobs: List[_Job], results: List[Any],
              options: Options) -> Collection:
    k, num_hashes, per_record = options.params.k, options.params.num_hashes, options.per_record
    names: List[str] = []
    lengths: List[int] = []
    min_counts: List[int] = []
    hashes: List[np.ndarray] = []
    empty: List[str] = []
    protein: List[str] = []

    def add(name: str, length: int, records: int, protein_letters: int, h: np.ndarray,
            label: str, min_count: int, read_set: bool = False) -> None:
        names.append(name)
        if read_set:
            lengths.append(options.genome_size if options.genome_size is not None
                           else estimated_size(h, options.params))
        else:
            lengths.append(length)
        min_counts.append(min_count)
        hashes.append(h)
        where = f"{label}: record {name!r}" if per_record else label
        if protein_letters * 4 > length and length > 0:
            protein.append(where)
        elif len(h) == 0:
            empty.append(where)

    i = 0
    while i < len(jobs):
        src = jobs[i].source
        group = []
        while i < len(jobs) and jobs[i].source is src:
            group.append(results[i])
            i += 1
        if per_record:
            for out in group:
                for t in out:
                    add(t["name"], t["length"], t["records"], t["protein_letters"],
                        np.frombuffer(t["hashes"], dtype="<u8"), src.label, t["min_count"])
        else:
            parts = [t for out in group for t in out]
            merged = np.frombuffer(parts[0]["hashes"], dtype="<u8")
            for t in parts[1:]:
                merged = np.union1d(merged, np.frombuffer(t["hashes"], dtype="<u8"))[:num_hashes]
            add(src.name, _joined_length(parts, k), sum(t["records"] for t in parts),
                sum(t["protein_letters"] for t in parts), merged, src.label, parts[0]["min_count"],
                options.read_set(parts[0]["fastq"]))

    for where in protein:
        warnings.warn(ProteinWarning(f"{where}: looks like protein; DNA k-mers only are sketched", where),
                      stacklevel=3)
    for where in empty:
        warnings.warn(f"{where}: no k-mer of length {k} (sequence shorter than k, or no A/C/G/T "
                      "run that long); its sketch is empty", SketchWarning, stacklevel=3)

    offsets = np.zeros(len(hashes) + 1, dtype="<u8")
    np.cumsum([len(h) for h in hashes], out=offsets[1:])
    flat = np.concatenate(hashes) if hashes else np.zeros(0, dtype="<u8")
    return Collection._trusted(names, np.array(lengths, dtype="<u8"), offsets,
                               flat.astype("<u8", copy=False), options.params,
                               np.array(min_counts, dtype="<u8"))


def _joined_length(parts: List[Any], k: int) -> int:
    """The length of one input sketched in parts: each part's records of at least k bytes, and
    the records cut between parts, whose pieces are added up before the same rule is applied."""
    length = 0
    cut = 0  # bytes so far of the record that continues into the next part
    for t in parts:
        length += t["length"]
        cut += t["head_length"]
        if t["head_ended"]:
            length += cut if cut >= k else 0
            cut = 0
        cut += t["tail_length"]
    return length
