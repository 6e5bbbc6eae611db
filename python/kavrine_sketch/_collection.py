"""Collections of sketches: in memory, saved, loaded and pickled."""
from __future__ import annotations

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


class Collection:
    """Sketches made with the same parameters (k, num_hashes, seed, hash, min_count), each with a
    name, a sequence length and a comment (empty unless the sketches came with one: Mash files
    carry a comment per sketch).

    Made by `kavrine_sketch.sketch` or `kavrine_sketch.load`; indexing gives a `Sketch`, slicing
    and `+` give collections. Arrays are read-only views of the collection's own storage.

    The constructor builds one from arrays: `offsets` (n + 1 values from 0 to len(hashes), never
    decreasing) cut `hashes` into n sketches, each strictly ascending and at most `num_hashes`
    long. `comments` (one str per sketch, or None for none) are kept with the sketches. It copies
    the arrays, and raises ValueError naming the rule they break (TypeError for arguments of the
    wrong type).
    """

    __slots__ = ("_names", "_lengths", "_offsets", "_hashes", "_params", "_comments")

    def __init__(self, names: Sequence[str], lengths: np.ndarray, offsets: np.ndarray,
                 hashes: np.ndarray, *, k: int, num_hashes: int, seed: Optional[int],
                 hash: str, min_count: int = 1, comments: Optional[Sequence[str]] = None) -> None:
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
        _native.check_collection_arrays(params, offsets, hashes)
        self._set(names, lengths, offsets, hashes, params, comments)

    @classmethod
    def _trusted(cls, names: List[str], lengths: np.ndarray, offsets: np.ndarray,
                 hashes: np.ndarray, params: SketchParams,
                 comments: Optional[List[str]] = None) -> "Collection":
        """A collection from arrays this package made or checked already (sketching, a checked
        file, slicing or joining valid collections): no copy, no second check."""
        obj = cls.__new__(cls)
        obj._set(names, lengths, offsets, hashes, params, comments)
        return obj

    def _set(self, names: List[str], lengths: np.ndarray, offsets: np.ndarray,
             hashes: np.ndarray, params: SketchParams, comments: Optional[List[str]] = None) -> None:
        self._names = names
        # None when every comment is empty (the usual case: nothing is stored, files are as
        # without comments).
        self._comments = list(comments) if comments is not None and any(comments) else None
        self._lengths = _readonly(np.asarray(lengths, dtype="<u8"))
        self._offsets = _readonly(np.asarray(offsets, dtype="<u8"))
        self._hashes = _readonly(np.asarray(hashes, dtype="<u8"))
        self._params = params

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
        return self._params.min_count

    def params(self) -> SketchParams:
        """The parameters every sketch of the collection was made with."""
        return self._params

    def with_names(self, names: Sequence[str]) -> "Collection":
        """A copy of the collection whose sketches are called `names` (one str per sketch, in
        order); the sketches and their arrays are shared, not copied."""
        names = _check_names(names)
        if len(names) != len(self._names):
            raise ParameterError(f"{len(names)} names for a collection of {len(self._names)}")
        return Collection._trusted(names, self._lengths, self._offsets, self._hashes, self._params,
                                   self._comments)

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
                          comments)

    def _with(self, names: Sequence[str], lengths: np.ndarray, offsets: np.ndarray,
              hashes: np.ndarray, comments: Optional[List[str]]) -> "Collection":
        # Whole sketches of a valid collection, renumbered from 0: valid.
        return Collection._trusted(list(names), lengths, offsets, hashes, self._params, comments)

    def compatible_with(self, other: "Collection") -> bool:
        return self.params() == other.params()

    def check_compatible(self, other: "Collection") -> None:
        """ValueError listing both parameter sets when the sketches cannot be compared."""
        if not isinstance(other, Collection):
            raise ParameterTypeError(f"expected a Collection, not {type(other).__name__}")
        if self._params != other._params:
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
                          np.concatenate([self._hashes, other._hashes]), comments)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Collection):
            return NotImplemented
        return (self.params() == other.params() and self._names == other._names
                and self._comments == other._comments
                and np.array_equal(self._lengths, other._lengths)
                and np.array_equal(self._offsets, other._offsets)
                and np.array_equal(self._hashes, other._hashes))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Collection({len(self)} sketches, {self._params.describe()})"

    # -- files ------------------------------------------------------------------------------

    def _file_args(self) -> Tuple[Any, ...]:
        """The arguments of the extension's collection writers: params, lengths, hash_offsets,
        hashes, name_offsets, names, comment_offsets (None without comments), comments."""
        if self.seed is None:
            raise ParameterError("sketches made with seed=None use this process's own hash keys "
                                 "and mean nothing in another process: sketch with a seed to save them")
        name_offsets, names = _texts_blob(self._names)
        comment_offsets, comments = (None, b"") if self._comments is None else _texts_blob(self._comments)
        return (self._params, np.ascontiguousarray(self._lengths, dtype="<u8"),
                np.ascontiguousarray(self._offsets, dtype="<u8"),
                np.ascontiguousarray(self._hashes, dtype="<u8"), name_offsets, names,
                comment_offsets, comments)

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
    return Collection._trusted(names, section(f["lengths_at"], n), section(f["hash_offsets_at"], n + 1),
                               section(f["hashes_at"], f["total_hashes"]), SketchParams(**f["params"]),
                               comments)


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
