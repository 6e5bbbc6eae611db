"""Inputs: sequence files (FASTA or FASTQ, plain or compressed, '-' for standard input, folders of
them, lists of paths given with -l) and saved sketches (collections, sourmash signatures, Mash
sketch files), told apart by kavrine_sketch.input_kind from their first bytes and loaded by
kavrine_sketch.load, turned into one kavrine_sketch collection; and the FASTA records that `align`
and `profile` hand to the kavrine module.

Reading, decompressing, recognising and sketching belong to kavrine_sketch, and the FASTA records
of `align` and `profile` come from the core's own reader: this module only decides which input
goes where and how rows are labelled.
"""

from __future__ import annotations

import dataclasses
import os
import stat
import sys
import warnings
from typing import Any, BinaryIO, Callable, Dict, List, Optional, Sequence, Tuple

import kavrine_sketch as ks

from ._errors import CliError, reported

STDIN = "-"
# The options that set each sketch parameter, for messages.
OPTION_NAMES = {"k": "-k", "num_hashes": "-s", "seed": "--seed", "hash": "--hash", "min_count": "-m"}


def display_name(name: str) -> str:
    return "standard input" if name == STDIN else name


def check_stdin_once(names: Sequence[str]) -> None:
    if sum(1 for name in names if name == STDIN) > 1:
        raise CliError("'-' (standard input) can be given only once")


class _Stream:
    """A binary stream with a name for messages, and bytes already read from it put back in
    front (what was read to recognise its kind)."""

    def __init__(self, raw: BinaryIO, name: str, head: bytes = b"") -> None:
        self._raw = raw
        self._head = head
        self.name = name

    def read(self, n: int = -1) -> bytes:
        if self._head:
            if n < 0:
                out, self._head = self._head + self._raw.read(), b""
                return out
            out, self._head = self._head[:n], self._head[n:]
            return out
        return self._raw.read(n)

    def close(self) -> None:
        self._raw.close()


class Input:
    """One input argument: saved sketches (a collection, sourmash signatures or a Mash sketch file)
    or sequence text,
    a regular file (read by path) or a stream (standard input, a FIFO, /dev/fd/N, a device)."""

    def __init__(self, given: str) -> None:
        self.given = given
        self.shown = display_name(given)
        self.stream: Optional[_Stream] = None
        with reported(self.shown):
            if given == STDIN:
                raw: BinaryIO = sys.stdin.buffer
                head = raw.read(ks.SNIFF_BYTES)
                self.stream = _Stream(raw, self.shown, head)
            else:
                handle = open(given, "rb")
                if stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
                    with handle:
                        head = handle.read(ks.SNIFF_BYTES)
                else:
                    # A pipe cannot be read twice: keep it open and put its first bytes back.
                    head = handle.read(ks.SNIFF_BYTES)
                    self.stream = _Stream(handle, given, head)
        self.kind = ks.input_kind(head)

    @property
    def is_collection(self) -> bool:
        """Whether the input holds sketches (a saved collection or sourmash signatures)."""
        return self.kind is not ks.InputKind.SEQUENCES

    def source(self) -> Any:
        """What kavrine_sketch reads: the path, or the stream."""
        return self.stream if self.stream is not None else self.given

    def load(self) -> ks.Collection:
        """The sketches of an input that holds them (`is_collection`), read by ks.load, which
        tells their format from the content."""
        with reported(self.shown):
            return ks.load(self.source())

    def close(self) -> None:
        if self.stream is not None and self.given != STDIN:
            self.stream.close()


def expand_inputs(args: Any) -> None:
    """Replaces the inputs of a command that takes lists of them (its `listed_inputs` argument,
    see _options.add_from_file) by the paths they stand for, in order: the arguments, each
    folder by its FASTA/FASTQ files (kavrine_sketch.sequence_files: sorted, told by content),
    then the paths of every -l LIST (a folder there too). Each path keeps the form it was given
    in (a folder's files are the folder joined with their names), which names its sketch."""
    dest = getattr(args, "listed_inputs", None)
    if dest is None:
        return
    lists: List[str] = args.from_file
    check_stdin_once(lists + getattr(args, dest))
    names = [path for given in getattr(args, dest) for path in _expanded(given, args.folder_inputs)]
    for listed in lists:
        for given in _listed_paths(listed):
            names.extend(_expanded(given, args.folder_inputs))
    check_stdin_once(names + [name for name in lists if name == STDIN])
    if not names:
        raise CliError(f"the following arguments are required: {args.listed_metavar} (or -l LIST)")
    setattr(args, dest, names)


def _expanded(given: str, folders: bool) -> List[str]:
    if folders and given != STDIN and os.path.isdir(given):
        with reported(given):
            return ks.sequence_files(given)
    return [given]


def _listed_paths(listed: str) -> List[str]:
    """The paths of a list file: one a line, surrounding white space (and a CR) removed, blank
    lines skipped."""
    shown = display_name(listed)
    with reported(shown):
        if listed == STDIN:
            data = sys.stdin.buffer.read()
        else:
            with open(listed, "rb") as f:
                data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        text = "\0"
    if "\0" in text:
        raise CliError(f"{shown}: not a list of paths, one a line (it is not text); -l takes a "
                       "file that lists inputs")
    return [line.strip() for line in text.split("\n") if line.strip()]


def open_inputs(names: Sequence[str]) -> List[Input]:
    check_stdin_once(names)
    opened: List[Input] = []
    complete = False
    try:
        for name in names:
            opened.append(Input(name))
        complete = True
    finally:
        if not complete:
            for item in opened:
                item.close()
    return opened


# -- sketches -----------------------------------------------------------------------------------


class SketchRequest:
    """The sketch parameters given on the command line (None where an option was not given) and
    how to read sequence files."""

    def __init__(self, k: Optional[int] = None, num_hashes: Optional[int] = None,
                 seed: Optional[int] = None, hash: Optional[str] = None,
                 min_count: Optional[int] = None, per_record: bool = False,
                 threads: Optional[int] = None, reads: str = "fastq",
                 genome_size: Optional[int] = None) -> None:
        self.given: Dict[str, Any] = {name: value for name, value in
                      (("k", k), ("num_hashes", num_hashes), ("seed", seed), ("hash", hash))
                      if value is not None}
        if seed is not None and hash is not None:
            check_seed(seed, hash)
        # How read sets are sketched: not a parameter that sketches must share to compare.
        self.min_count = 1 if min_count is None else min_count
        self.reads = reads
        self.genome_size = genome_size
        self.per_record = per_record
        self.threads = threads

    def parameters(self, collections: Sequence[Tuple[Input, ks.Collection]]) -> ks.SketchParams:
        """The parameters to sketch with: those of the collections given (which must compare
        with each other and agree with the options), else the options over kavrine_sketch's
        defaults; min_count from -m whatever the collections' (it says how a sketch was made)."""
        if not collections:
            defaults = ks.SketchParams()
            check_seed(self.given.get("seed", defaults.seed), self.given.get("hash", defaults.hash))
            return ks.SketchParams(**self.given, min_count=self.min_count)
        first_input, first = collections[0]
        params = params_of(first)
        for name, value in self.given.items():
            if getattr(params, name) != value:
                raise CliError(f"{first_input.shown} was sketched with {name}={getattr(params, name)}, "
                               f"but {OPTION_NAMES[name]} {value} was given")
        for item, other in collections[1:]:
            if not params_of(other).comparable(params):
                raise CliError(f"{item.shown} was sketched with other parameters than "
                               f"{first_input.shown}: {describe(params_of(other))} against "
                               f"{describe(params)}")
        return self.with_min_count(params)

    def with_min_count(self, params: ks.SketchParams) -> ks.SketchParams:
        """`params` with the -m of this run (1 without it)."""
        return dataclasses.replace(params, min_count=self.min_count)


def params_of(col: ks.Collection) -> ks.SketchParams:
    return ks.SketchParams(**col.params())


def describe(params: ks.SketchParams) -> str:
    """The parameters that sketches must share to compare, for messages."""
    return ", ".join(f"{name}={value}" for name, value in dataclasses.asdict(params).items()
                     if name != "min_count")


def check_seed(seed: Optional[int], hash_kind: str) -> None:
    """The seed's range depends on the hash: said in terms of the options, before SketchParams
    would refuse it."""
    top = (1 << 32) - 1 if hash_kind == "murmur3" else (1 << 64) - 1
    if seed is not None and not 0 <= seed <= top:
        raise CliError(f"--seed must be from 0 to {top} with --hash {hash_kind}, got {seed}")


Report = Callable[[str], None]


class Sketched:
    """The collection of all inputs, in argument order, and what reading them took."""

    def __init__(self, collection: ks.Collection, bytes_read: int, files: int, collections: int) -> None:
        self.collection = collection
        self.bytes_read = bytes_read
        self.files = files
        self.collections = collections


class _Found:
    """The warnings of kavrine_sketch while sketching: inputs that look like protein
    (ks.ProteinWarning), and sketches without any k-mer."""

    def __init__(self) -> None:
        self.protein: List[ks.ProteinWarning] = []
        self.empty: List[str] = []


def collect(names: Sequence[str], request: SketchRequest, warn: Report,
            progress: Optional[Callable[[ks.Progress], Any]] = None,
            allow_collections: bool = True,
            parameters: Optional[ks.SketchParams] = None,
            check_labels: Optional[Callable[[List[str]], None]] = None) -> Sketched:
    """Sketches the sequence files and loads the saved collections among `names`: one collection
    of all of them, rows in argument order, labelled by the file name as given (one row per file)
    or by the record ids (--per-record). `parameters` imposes the sketch parameters (those of a
    reference collection). `check_labels` sees the labels known before any sequence is read (file
    names and the names in collections), and with --per-record all labels again at the end."""
    inputs = open_inputs(names)
    found = _Found()
    try:
        loaded: Dict[int, ks.Collection] = {}
        for item in inputs:
            if item.is_collection:
                if not allow_collections:
                    raise CliError(f"{item.shown} is a saved collection, not sequences (kavrine "
                                   "paste merges collections)")
                loaded[id(item)] = item.load()
        pairs = [(item, loaded[id(item)]) for item in inputs if id(item) in loaded]
        if parameters is None:
            params = request.parameters(pairs)
        else:
            params = request.with_min_count(parameters)
            for item, other in pairs:
                if not params_of(other).comparable(params):
                    raise CliError(f"{item.shown} was sketched with other parameters than the "
                                   f"reference collection: {describe(params_of(other))} against "
                                   f"{describe(params)}")
        files = [item for item in inputs if id(item) not in loaded]
        if check_labels is not None:
            known = [name for c in loaded.values() for name in c.names]
            check_labels(known + ([] if request.per_record else [item.given for item in files]))
        reading = _Reading(len(files), progress)
        parts: List[ks.Collection] = []
        run: List[Input] = []
        for item in inputs:
            if id(item) not in loaded:
                run.append(item)
                continue
            if run:
                parts.append(_sketch(run, params, request, found, reading))
                run = []
            parts.append(loaded[id(item)])
        if run:
            parts.append(_sketch(run, params, request, found, reading))
    finally:
        for item in inputs:
            item.close()
    sketches = sum(len(part) for part in parts) - sum(len(c) for c in loaded.values())
    if found.protein and len(found.protein) == sketches and not loaded:
        shown = ", ".join(w.input for w in found.protein[:5])
        more = ", ..." if len(found.protein) > 5 else ""
        raise CliError(f"every input looks like protein ({shown}{more}): kavrine compares DNA "
                       "sequences (A, C, G, T)")
    _report([str(w) for w in found.protein], warn, "more inputs that look like protein")
    _report(found.empty, warn, "more sketches without k-mers")
    combined = parts[0]
    for part in parts[1:]:
        combined = combined + part
    if check_labels is not None and request.per_record:
        check_labels(combined.names)
    return Sketched(combined, reading.bytes_done, len(files), len(loaded))


class _Reading:
    """Progress over every sequence file of a command, sketched in one or more runs."""

    def __init__(self, files: int, progress: Optional[Callable[[ks.Progress], Any]]) -> None:
        self.files = files
        self.progress = progress
        self.bytes_before = 0
        self.files_before = 0
        self.bytes_done = 0

    def report(self, p: ks.Progress) -> None:
        self.bytes_done = self.bytes_before + p.bytes_done
        if self.progress is not None:
            self.progress(ks.Progress(self.bytes_done, None, self.files_before + p.inputs_done,
                                      self.files))

    def finished(self, files: int) -> None:
        self.bytes_before = self.bytes_done
        self.files_before += files


def _sketch(run: Sequence[Input], params: ks.SketchParams, request: SketchRequest, found: _Found,
            reading: _Reading) -> ks.Collection:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        col = ks.sketch([item.source() for item in run], params=params,
                        per_record=request.per_record, threads=request.threads,
                        progress=reading.report, reads=request.reads,
                        genome_size=request.genome_size)
    reading.finished(len(run))
    for w in caught:
        if isinstance(w.message, ks.ProteinWarning):
            found.protein.append(w.message)
        else:
            found.empty.append(str(w.message))
    if request.per_record:
        return col
    return col.with_names([item.given for item in run])


_SHOWN_WARNINGS = 20


def _report(messages: List[str], warn: Report, rest: str) -> None:
    for text in messages[:_SHOWN_WARNINGS]:
        warn(text)
    if len(messages) > _SHOWN_WARNINGS:
        warn(f"... and {len(messages) - _SHOWN_WARNINGS} {rest}")


# -- FASTA records for align and profile --------------------------------------------------------


def fasta_records(name: str, limit: int = 0) -> List[Tuple[str, bytes]]:
    """The (id, sequence) records of a FASTA input as the kavrine module's reader sees them; the
    first `limit` only when limit > 0. A file without any record is an error."""
    source: Any = _Stream(sys.stdin.buffer, display_name(name)) if name == STDIN else name
    with reported(display_name(name)):
        records = ks.read_fasta(source, limit)
    if not records:
        raise CliError(f"{display_name(name)}: no FASTA record (no line starting with '>')")
    return records


def literal_sequence(value: str, option: str) -> bytes:
    if not value or not value.isascii() or not value.isalpha():
        raise CliError(f"{option}: a sequence of letters A-Z is expected, got {value!r}")
    return value.encode("ascii").upper()


def first_record(name: str, role: str) -> Tuple[str, bytes]:
    """(id, sequence) of the first record of a FASTA file, for `align`."""
    ident, seq = fasta_records(name, 1)[0]
    if not seq:
        raise CliError(f"{display_name(name)}: the first record has an empty sequence")
    if not seq.isascii():
        text = seq.decode("utf-8", "replace")
        at = next(i for i, ch in enumerate(text) if not ch.isascii())
        raise CliError(f"{display_name(name)}: record {ident!r} holds the non-ASCII letter "
                       f"{text[at]!r} at position {at + 1}; align compares ASCII letters only")
    return ident or role, seq


# -- saved collections --------------------------------------------------------------------------


def load(name: str) -> ks.Collection:
    """The sketches saved in the input `name` (a collection, sourmash signatures or a Mash file)."""
    item = Input(name)
    try:
        return item.load()
    finally:
        item.close()


def load_reference(name: str) -> ks.Collection:
    """As `load`, for an input that must be saved sketches (what search and screen compare with)."""
    item = Input(name)
    try:
        if not item.is_collection:
            raise CliError(f"{item.shown} is not a collection saved by `kavrine sketch`")
        return item.load()
    finally:
        item.close()
