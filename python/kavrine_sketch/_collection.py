"""Collections of sketches: in memory, saved, loaded and pickled."""
from __future__ import annotations

import dataclasses
import hashlib
import operator
import os
import stat
from typing import Any, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union, cast, overload

import numpy as np

from . import _native
from ._errors import FileError, InputError, ParameterError, ParameterTypeError
from ._files import write_atomically
from ._params import SketchParams


class Sketch(NamedTuple):
    """One sketch of a collection: its name, its sequence length and its ascending hashes."""

    name: str
    length: int
    hashes: np.ndarray


def estimated_size(hashes: np.ndarray, params: SketchParams) -> int:
    """Mash's estimate of the distinct k-mers behind a bottom-k sketch (MinHashHeap::
    estimateSetSize, the length `mash sketch -r` stores): the hashes held over the share of the
    hash space below the largest, 2^64 (2^32 for murmur3 with k <= 16) x held / largest, cut to
    a whole number; 0 for an empty sketch. The same double operations as Mash's, in its order."""
    if len(hashes) == 0:
        return 0
    bits = 32.0 if params.hash == "murmur3" and params.k <= 16 else 64.0
    estimate = 2.0 ** bits * float(len(hashes)) / float(max(int(hashes[-1]), 1))
    return min(int(estimate), (1 << 64) - 1)


def _readonly(a: np.ndarray) -> np.ndarray:
    view = a.view()
    view.flags.writeable = False
    return view


def _owned_words(name: str, values: Any) -> np.ndarray:
    """A read-only copy of `values` as a one-dimensional uint64 array: the caller's array may
    change afterwards without changing the collection."""
    try:
        given = np.asarray(values)
        # A cast would wrap negative numbers and truncate fractions without a word: only
        # integers from 0 to 2^64 - 1 are taken.
        if given.size and given.dtype.kind not in "ui":
            raise ValueError(f"values of type {given.dtype}")
        if given.size and given.dtype.kind == "i" and given.min() < 0:
            raise ValueError("values below 0")
        array = np.array(given, dtype="<u8", copy=True)
    except (TypeError, ValueError, OverflowError) as e:
        raise ParameterError(f"{name}: not an array of unsigned 64-bit integers ({e})") from None
    if array.ndim != 1:
        raise ParameterError(f"{name} must be one-dimensional, not of shape {array.shape}")
    array.flags.writeable = False
    return array


def _check_names(names: Any, what: str = "names") -> List[str]:
    if isinstance(names, (str, bytes)):
        raise ParameterTypeError(f"{what} must be a sequence of str, not a single string")
    out = list(names)
    for i, name in enumerate(out):
        if not isinstance(name, str):
            raise ParameterTypeError(f"{what}[{i}] must be str, not {type(name).__name__}")
        try:
            name.encode("utf-8")
        except UnicodeEncodeError:
            raise ParameterError(f"{what}[{i}] cannot be written as UTF-8: {name!r}") from None
    return out


def _texts_blob(texts: List[str]) -> Tuple[np.ndarray, bytes]:
    """The offsets (n + 1, uint64) and the UTF-8 bytes of `texts`, one after another."""
    encoded = [t.encode("utf-8") for t in texts]
    offsets = np.zeros(len(encoded) + 1, dtype="<u8")
    np.cumsum([len(e) for e in encoded], out=offsets[1:])
    return offsets, b"".join(encoded)


def _params_with(params: SketchParams, min_counts: np.ndarray) -> SketchParams:
    """`params` with the min_count that describes sketches made with `min_counts`: their common
    value, the largest when they differ (reads beside genomes); unchanged for no sketch."""
    if len(min_counts) == 0:
        return params
    top = int(min_counts.max())
    return params if top == params.min_count else dataclasses.replace(params, min_count=top)


class Collection:
    """Sketches made with the same k, num_hashes, seed and hash (which make sketches comparable),
    each with a name, a sequence length, a comment (empty unless the sketches came with one: Mash
    files carry a comment per sketch) and the minimum k-mer count it was made with (`min_counts`:
    1 for genomes, more for read sets filtered for sequencing errors), which does not affect
    comparisons.

    Made by `kavrine_sketch.sketch` or `kavrine_sketch.load`; indexing gives a `Sketch`, slicing
    and `+` give collections. Arrays are read-only views of the collection's own storage.

    The constructor builds one from arrays: `offsets` (n + 1 values from 0 to len(hashes), never
    decreasing) cut `hashes` into n sketches, each strictly ascending and at most `num_hashes`
    long. `min_count` is every sketch's minimum k-mer count, or `min_counts` gives one per sketch
    (each at least 1). `comments` (one str per sketch, or None for none) are kept with the
    sketches. It copies the arrays, and raises ValueError naming the rule they break (TypeError
    for arguments of the wrong type).
    """

    __slots__ = ("_names", "_lengths", "_offsets", "_hashes", "_params", "_min_counts", "_comments")

    def __init__(self, names: Sequence[str], lengths: np.ndarray, offsets: np.ndarray,
                 hashes: np.ndarray, *, k: int, num_hashes: int, seed: Optional[int],
                 hash: str, min_count: int = 1, min_counts: Optional[np.ndarray] = None,
                 comments: Optional[Sequence[str]] = None) -> None:
        names = _check_names(names)
        if comments is not None:
            comments = _check_names(comments, "comments")
            if len(comments) != len(names):
                raise ParameterError(f"{len(names)} names but {len(comments)} comments")
        params = SketchParams(k, num_hashes, seed, hash, min_count)
        lengths = _owned_words("lengths", lengths)
        offsets = _owned_words("offsets", offsets)
        hashes = _owned_words("hashes", hashes)
        if len(lengths) != len(names):
            raise ParameterError(f"{len(names)} names but {len(lengths)} lengths")
        if len(offsets) != len(names) + 1:
            raise ParameterError(f"{len(names)} names need {len(names) + 1} offsets, got {len(offsets)}")
        counts = None
        if min_counts is not None:
            counts = _owned_words("min_counts", min_counts)
            if len(counts) != len(names):
                raise ParameterError(f"{len(names)} names but {len(counts)} min_counts")
            if len(counts) and int(counts.min()) < 1:
                raise ParameterError("min_counts must be at least 1")
        _native.check_collection_arrays(params, offsets, hashes)
        self._set(names, lengths, offsets, hashes, params, counts, comments)

    @classmethod
    def _trusted(cls, names: List[str], lengths: np.ndarray, offsets: np.ndarray,
                 hashes: np.ndarray, params: SketchParams,
                 min_counts: Optional[np.ndarray] = None,
                 comments: Optional[List[str]] = None) -> "Collection":
        """A collection from arrays this package made or checked already (sketching, a checked
        file, slicing or joining valid collections): no copy, no second check. `min_counts`: one
        per sketch (None: params.min_count for every sketch)."""
        obj = cls.__new__(cls)
        obj._set(names, lengths, offsets, hashes, params, min_counts, comments)
        return obj

    def _set(self, names: List[str], lengths: np.ndarray, offsets: np.ndarray,
             hashes: np.ndarray, params: SketchParams, min_counts: Optional[np.ndarray] = None,
             comments: Optional[List[str]] = None) -> None:
        self._names = names
        # None when every comment is empty (the usual case: nothing is stored, files are as
        # without comments).
        self._comments = list(comments) if comments is not None and any(comments) else None
        self._lengths = _readonly(np.asarray(lengths, dtype="<u8"))
        self._offsets = _readonly(np.asarray(offsets, dtype="<u8"))
        self._hashes = _readonly(np.asarray(hashes, dtype="<u8"))
        if min_counts is None:
            min_counts = np.full(len(names), params.min_count, dtype="<u8")
        self._min_counts = _readonly(np.asarray(min_counts, dtype="<u8"))
        self._params = _params_with(params, self._min_counts)

    # -- parameters -------------------------------------------------------------------------

    @property
    def names(self) -> List[str]:
        """The sketches' names (file names without suffixes, or record ids), in order."""
        return list(self._names)

    @property
    def comments(self) -> List[str]:
        """The sketches' comments, in order ("" for a sketch without one). Mash files carry one
        per sketch (the first record's header for a file); this package's sketches have none."""
        return list(self._comments) if self._comments is not None else [""] * len(self._names)

    @property
    def lengths(self) -> np.ndarray:
        """Sequence bytes behind each sketch (uint64)."""
        return self._lengths

    @property
    def sizes(self) -> np.ndarray:
        """Hashes in each sketch (uint64): num_hashes, or fewer for short sequences."""
        return np.diff(self._offsets)

    @property
    def k(self) -> int:
        return self._params.k

    @property
    def num_hashes(self) -> int:
        return self._params.num_hashes

    @property
    def seed(self) -> Optional[int]:
        """The seed of the hash; None for sketches under this process's own keys."""
        return self._params.seed

    @property
    def hash(self) -> str:
        """"kavrine" (seeded, fast) or "murmur3" (Mash's and sourmash's hash)."""
        return self._params.hash

    @property
    def min_count(self) -> int:
        """The minimum k-mer count of the sketches: their common value; for a collection that
        joins sketches made with different ones (read sets beside genomes), the largest
        (`min_counts` gives each)."""
        return self._params.min_count

    @property
    def min_counts(self) -> np.ndarray:
        """The minimum k-mer count each sketch was made with (uint64): 1 for a genome, the
        read filter's for a read set."""
        return self._min_counts

    def params(self) -> SketchParams:
        """The parameters every sketch of the collection was made with (min_count: see
        `min_count`; `min_counts` gives each sketch's)."""
        return self._params

    def with_names(self, names: Sequence[str]) -> "Collection":
        """A copy of the collection whose sketches are called `names` (one str per sketch, in
        order); the sketches and their arrays are shared, not copied."""
        names = _check_names(names)
        if len(names) != len(self._names):
            raise ParameterError(f"{len(names)} names for a collection of {len(self._names)}")
        return Collection._trusted(names, self._lengths, self._offsets, self._hashes, self._params,
                                   self._min_counts, self._comments)

    # -- access -----------------------------------------------------------------------------

    def __len__(self) -> int:
        return len(self._names)

    def hashes(self, i: int) -> np.ndarray:
        """The ascending hash values of sketch `i` (uint64, read-only)."""
        i = self._index(i)
        return self._hashes[int(self._offsets[i]):int(self._offsets[i + 1])]

    @property
    def offsets(self) -> np.ndarray:
        """Where each sketch's hashes start in `all_hashes` (n + 1 values, uint64)."""
        return self._offsets

    @property
    def all_hashes(self) -> np.ndarray:
        """Every sketch's hashes, one after another (uint64)."""
        return self._hashes

    def _index(self, i: int) -> int:
        n = len(self._names)
        i = operator.index(i)  # TypeError for 1.5 or "1", as for lists
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError(f"sketch index {i} out of range for a collection of {n}")
        return i

    @overload
    def __getitem__(self, key: int) -> Sketch: ...

    @overload
    def __getitem__(self, key: slice) -> "Collection": ...

    def __getitem__(self, key: Union[int, slice]) -> Union[Sketch, "Collection"]:
        if isinstance(key, slice):
            if key.step is not None and operator.index(key.step) == 0:
                raise ParameterError("slice step cannot be zero")
            start, stop, step = key.indices(len(self._names))
            if step != 1:
                picks = list(range(start, stop, step))
                return self._take(picks)
            stop = max(stop, start)
            lo, hi = int(self._offsets[start]), int(self._offsets[stop])
            return self._with(self._names[start:stop], self._lengths[start:stop],
                              self._offsets[start:stop + 1] - np.uint64(lo), self._hashes[lo:hi],
                              self._min_counts[start:stop],
                              None if self._comments is None else self._comments[start:stop])
        i = self._index(key)
        return Sketch(self._names[i], int(self._lengths[i]), self.hashes(i))

    def __iter__(self) -> Iterator[Sketch]:
        for i in range(len(self._names)):
            yield self[i]

    def _take(self, picks: Sequence[int]) -> "Collection":
        parts = [self.hashes(i) for i in picks]
        sizes = np.array([len(p) for p in parts], dtype="<u8")
        offsets = np.zeros(len(parts) + 1, dtype="<u8")
        np.cumsum(sizes, out=offsets[1:])
        hashes = np.concatenate(parts) if parts else np.zeros(0, dtype="<u8")
        comments = None if self._comments is None else [self._comments[i] for i in picks]
        return self._with([self._names[i] for i in picks], self._lengths[list(picks)], offsets, hashes,
                          self._min_counts[list(picks)], comments)

    def _with(self, names: Sequence[str], lengths: np.ndarray, offsets: np.ndarray,
              hashes: np.ndarray, min_counts: np.ndarray, comments: Optional[List[str]]) -> "Collection":
        # Whole sketches of a valid collection, renumbered from 0: valid.
        return Collection._trusted(list(names), lengths, offsets, hashes, self._params, min_counts,
                                   comments)

    def compatible_with(self, other: "Collection") -> bool:
        """Whether the sketches of both compare: the same k, num_hashes, seed and hash (the
        minimum k-mer count says how a sketch was made, and may differ)."""
        return self._params.comparable(other._params)

    def check_compatible(self, other: "Collection") -> None:
        """ValueError listing both parameter sets when the sketches cannot be compared."""
        if not isinstance(other, Collection):
            raise ParameterTypeError(f"expected a Collection, not {type(other).__name__}")
        if not self.compatible_with(other):
            raise ParameterError(f"collections made with different parameters: "
                                 f"{self._params.describe()} and {other._params.describe()}")

    def __add__(self, other: "Collection") -> "Collection":
        if not isinstance(other, Collection):
            return NotImplemented
        self.check_compatible(other)
        offsets = np.concatenate([self._offsets[:-1], other._offsets + self._offsets[-1]])
        comments = (None if self._comments is None and other._comments is None
                    else self.comments + other.comments)
        return self._with(self._names + other._names,
                          np.concatenate([self._lengths, other._lengths]), offsets,
                          np.concatenate([self._hashes, other._hashes]),
                          np.concatenate([self._min_counts, other._min_counts]), comments)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Collection):
            return NotImplemented
        return (self.params() == other.params() and self._names == other._names
                and self._comments == other._comments
                and np.array_equal(self._lengths, other._lengths)
                and np.array_equal(self._min_counts, other._min_counts)
                and np.array_equal(self._offsets, other._offsets)
                and np.array_equal(self._hashes, other._hashes))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Collection({len(self)} sketches, {self._params.describe()})"

    # -- files ------------------------------------------------------------------------------

    def _file_args(self) -> Tuple[Any, ...]:
        """The arguments of the extension's collection writers: params, lengths, hash_offsets,
        hashes, name_offsets, names, comment_offsets (None without comments), comments,
        min_counts (None when every sketch has the same: the file then holds it once, in format
        version 1)."""
        if self.seed is None:
            raise ParameterError("sketches made with seed=None use this process's own hash keys "
                                 "and mean nothing in another process: sketch with a seed to save them")
        name_offsets, names = _texts_blob(self._names)
        comment_offsets, comments = (None, b"") if self._comments is None else _texts_blob(self._comments)
        uniform = len(self._min_counts) == 0 or bool((self._min_counts == self._params.min_count).all())
        return (self._params, np.ascontiguousarray(self._lengths, dtype="<u8"),
                np.ascontiguousarray(self._offsets, dtype="<u8"),
                np.ascontiguousarray(self._hashes, dtype="<u8"), name_offsets, names,
                comment_offsets, comments,
                None if uniform else np.ascontiguousarray(self._min_counts, dtype="<u8"))

    def save(self, path: Union[str, "os.PathLike[str]"], format: str = "ksk") -> None:
        """Writes the collection to `path` (a temporary file in the same folder, renamed when
        complete: a failed save leaves no partial file). Byte-identical for equal collections.

        format: "ksk", this package's collection file (docs/collection-format.md); "msh", a Mash
        sketch file that `mash info`, `mash dist` and `mash paste` read (murmur3 sketches only,
        ParameterError otherwise; min_count is not recorded, as Mash records none); or "sig",
        sourmash signatures that sourmash reads as the same sketches, packed as sourmash packs
        them for the path's suffix: a zip for ".zip", gzip-compressed JSON for ".gz", else JSON
        (murmur3 sketches with k >= 17 only; see `to_bytes`)."""
        _check_format(format)
        if format == "ksk":
            args = self._file_args()
            with write_atomically(path) as tmp:
                _native.write_collection_file(tmp, *args)
            return
        if format == "msh":
            from ._msh import save_msh

            save_msh(self, path)
            return
        data = self.to_bytes(format, packing=signature_packing(path))
        with write_atomically(path) as tmp:
            with open(tmp, "wb") as f:
                f.write(data)

    def to_bytes(self, format: str = "ksk", packing: Optional[str] = None) -> bytes:
        """The bytes `save` would write in `format` ("ksk", "msh" or "sig"). For signatures,
        `packing` is "json" (the default), "gzip" (.sig.gz) or "zip" (sourmash's zip with its
        manifest); `signature_packing(path)` gives the one `save` uses for a path."""
        _check_format(format)
        if packing is not None and format != "sig":
            raise ParameterError("packing applies to format='sig' only")
        if format == "msh":
            from ._msh import encode_msh

            return encode_msh(self)
        if format == "sig":
            from ._sourmash import signatures_bytes  # it builds on this module

            return signatures_bytes(self, "json" if packing is None else packing)
        return _native.encode_collection(*self._file_args())

    def fingerprint(self) -> str:
        """A digest of everything the collection holds (parameters, names, lengths, hashes, comments):
        equal collections have equal fingerprints in every process, and a saved file's is that
        of the collection it loads as. 32 hexadecimal digits (of the SHA-256 of the header `save`
        writes, whose checksum covers the rest). ValueError for seed=None sketches, as `save`."""
        header = _native.collection_header(*self._file_args())
        return hashlib.sha256(header).hexdigest()[:32]

    def __reduce__(self) -> Tuple[Any, Tuple[bytes]]:
        return (from_bytes, (self.to_bytes(),))


# What `Collection.save` writes: this package's collection file, a Mash sketch file, or
# sourmash signatures.
SAVE_FORMATS = ("ksk", "msh", "sig")


def signature_packing(path: Union[str, "os.PathLike[str]"]) -> str:
    """How sourmash packs signatures written to `path`, told by its suffix as sourmash tells it:
    "zip" for .zip, "gzip" for .gz, else "json"."""
    name = os.fsdecode(os.fspath(path))
    return "zip" if name.endswith(".zip") else "gzip" if name.endswith(".gz") else "json"


def _check_format(format: object) -> None:
    if not isinstance(format, str):
        raise ParameterTypeError(f"format must be a str, not {type(format).__name__}")
    if format not in SAVE_FORMATS:
        raise ParameterError(f"format must be one of {', '.join(map(repr, SAVE_FORMATS))}, "
                             f"got {format!r}")


def _from_words(words: np.ndarray, size: int) -> Collection:
    """The collection held in the first `size` bytes of `words`, checked there: the arrays of the
    result are views of those same bytes, so what was checked is what is used."""
    f = _native.check_collection(words, size)
    words.flags.writeable = False
    n = f["count"]

    def section(at: int, count: int) -> np.ndarray:
        return words[at // 8:at // 8 + count]

    def texts(offsets_at: int, at: int, size: int) -> List[str]:
        offsets = section(offsets_at, n + 1)
        blob = words.view(np.uint8)[at:at + size].tobytes()
        return [blob[int(a):int(b)].decode("utf-8") for a, b in zip(offsets[:-1], offsets[1:])]

    names = texts(f["name_offsets_at"], f["names_at"], f["names_bytes"])
    comments = (texts(f["comment_offsets_at"], f["comments_at"], f["comments_bytes"])
                if f["has_comments"] else None)
    params = f["params"]
    min_counts = None
    if f["min_counts_at"]:
        min_counts = section(f["min_counts_at"], n)
        params = {**params, "min_count": int(min_counts.max()) if n else 1}
    return Collection._trusted(names, section(f["lengths_at"], n), section(f["hash_offsets_at"], n + 1),
                               section(f["hashes_at"], f["total_hashes"]), SketchParams(**params),
                               min_counts, comments)


def _words_of(data: Any) -> Tuple[np.ndarray, int]:
    """A private, 8-byte aligned copy of `data` (anything with the buffer protocol)."""
    view = memoryview(data).cast("B")
    words = np.zeros((len(view) + 7) // 8, dtype="<u8")
    words.view(np.uint8)[:len(view)] = np.frombuffer(view, dtype=np.uint8)
    return words, len(view)


def from_bytes(data: bytes) -> Collection:
    """A collection from the bytes of a saved file (ValueError when they are not one). The bytes
    are copied: changing a bytearray afterwards does not change the collection."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise ParameterTypeError(f"expected bytes, not {type(data).__name__}")
    return _from_words(*_words_of(data))


def read_file(path: str) -> Tuple[np.ndarray, int]:
    """The whole content of the file at `path`, read once into private memory (8-byte aligned
    words) and its size in bytes. A regular file is read in one pass of its size; anything else
    (a FIFO, a device, /dev/stdin) is read as a stream to its end. Nothing refers to the file
    afterwards: truncating or rewriting it cannot change what was read. FileError (with the
    built-in class of its errno) when it cannot be opened or read."""
    try:
        return _read_file(path)
    except FileError:
        raise
    except OSError as e:
        raise FileError.of(e) from None


def _read_file(path: str) -> Tuple[np.ndarray, int]:
    with open(path, "rb", buffering=0) as f:
        st = os.fstat(f.fileno())
        if stat.S_ISREG(st.st_mode):
            words = np.empty((st.st_size + 8) // 8 + 1, dtype="<u8")
            buffer = memoryview(cast(Any, words.view(np.uint8)))
            got = 0
            # One byte more than the size is asked for: a file that grew is seen as such.
            while got < st.st_size + 1:
                n = f.readinto(buffer[got:st.st_size + 1])
                if not n:
                    break
                got += n
            if got > st.st_size:
                raise InputError(f"{path}: the file changed while it was read")
            words.view(np.uint8)[got:] = 0
            return words, got
        chunks = []
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    return _words_of(b"".join(chunks))


def read_input(source: Any) -> Tuple[np.ndarray, int, str]:
    """`read_file` for a path, or the whole content of a binary file object (read to its end),
    with the label that names it in messages: the path, or the object's `name` when a str."""
    if isinstance(source, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.fspath(source))
        return (*read_file(path), path)
    if not hasattr(source, "read"):
        raise ParameterTypeError("expected a path or a binary file object, not "
                                 f"{type(source).__name__}")
    name = getattr(source, "name", None)
    label = name if isinstance(name, str) else "file object"
    chunks = []
    try:
        while True:
            chunk = source.read(1 << 20)
            if not isinstance(chunk, (bytes, bytearray)):
                raise ParameterTypeError(f"{label}: the file object must be opened in binary "
                                         "mode ('rb')")
            if not chunk:
                break
            chunks.append(chunk)
    except FileError:
        raise
    except OSError as e:
        raise FileError.of(e) from None
    return (*_words_of(b"".join(chunks)), label)


def collection_from_file_words(path: str, words: np.ndarray, size: int) -> Collection:
    """The collection read from the file at `path` (see `read_file`); ValueError naming the file."""
    try:
        return _from_words(words, size)
    except ValueError as e:
        raise InputError(f"{path}: {e}") from None
