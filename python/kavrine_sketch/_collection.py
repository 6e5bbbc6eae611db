"""Collections of sketches: in memory, saved, loaded and pickled."""
from __future__ import annotations

import mmap
import os
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union, overload

import numpy as np

from . import _native
from ._files import write_then_rename

HASH_KINDS = ("kavrine", "murmur3")


class Sketch(NamedTuple):
    """One sketch of a collection: its name, its sequence length and its ascending hashes."""

    name: str
    length: int
    hashes: np.ndarray


def _readonly(a: np.ndarray) -> np.ndarray:
    view = a.view()
    view.flags.writeable = False
    return view


class Collection:
    """Sketches made with the same parameters (k, num_hashes, seed, hash, min_count).

    Made by `kavrine_sketch.sketch` or `kavrine_sketch.load`; indexing gives a `Sketch`, slicing
    and `+` give collections. Arrays are read-only views of the collection's storage.
    """

    __slots__ = ("_names", "_lengths", "_offsets", "_hashes", "_k", "_num_hashes", "_seed",
                 "_hash", "_min_count", "_keep")

    def __init__(self, names: Sequence[str], lengths: np.ndarray, offsets: np.ndarray,
                 hashes: np.ndarray, *, k: int, num_hashes: int, seed: Optional[int],
                 hash: str, min_count: int = 1, keep: Any = None) -> None:
        self._names = list(names)
        self._lengths = _readonly(np.asarray(lengths, dtype="<u8"))
        self._offsets = _readonly(np.asarray(offsets, dtype="<u8"))
        self._hashes = _readonly(np.asarray(hashes, dtype="<u8"))
        self._k = int(k)
        self._num_hashes = int(num_hashes)
        self._seed = seed
        self._hash = hash
        self._min_count = int(min_count)
        self._keep = keep  # what the arrays live in (a mapped file), kept open as long as they are
        if not (len(self._lengths) == len(self._names) == len(self._offsets) - 1):
            raise ValueError("inconsistent collection arrays")

    # -- parameters -------------------------------------------------------------------------

    @property
    def names(self) -> List[str]:
        """The sketches' names (file names without suffixes, or record ids), in order."""
        return list(self._names)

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
        return self._k

    @property
    def num_hashes(self) -> int:
        return self._num_hashes

    @property
    def seed(self) -> Optional[int]:
        """The seed of the hash; None for sketches under this process's own keys."""
        return self._seed

    @property
    def hash(self) -> str:
        """"kavrine" (seeded, fast) or "murmur3" (Mash's and sourmash's hash)."""
        return self._hash

    @property
    def min_count(self) -> int:
        return self._min_count

    def params(self) -> Dict[str, Any]:
        return {"k": self._k, "num_hashes": self._num_hashes, "seed": self._seed,
                "hash": self._hash, "min_count": self._min_count}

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
        i = int(i)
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
            start, stop, step = key.indices(len(self._names))
            if step != 1:
                picks = list(range(start, stop, step))
                return self._take(picks)
            stop = max(stop, start)
            lo, hi = int(self._offsets[start]), int(self._offsets[stop])
            return self._with(self._names[start:stop], self._lengths[start:stop],
                              self._offsets[start:stop + 1] - np.uint64(lo), self._hashes[lo:hi])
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
        return self._with([self._names[i] for i in picks], self._lengths[list(picks)], offsets, hashes)

    def _with(self, names: Sequence[str], lengths: np.ndarray, offsets: np.ndarray,
              hashes: np.ndarray) -> "Collection":
        return Collection(names, lengths, offsets, hashes, k=self._k, num_hashes=self._num_hashes,
                          seed=self._seed, hash=self._hash, min_count=self._min_count,
                          keep=self._keep)

    def compatible_with(self, other: "Collection") -> bool:
        return self.params() == other.params()

    def check_compatible(self, other: "Collection") -> None:
        """ValueError listing both parameter sets when the sketches cannot be compared."""
        if not isinstance(other, Collection):
            raise TypeError(f"expected a Collection, not {type(other).__name__}")
        if self._seed is None or other._seed is None:
            if self._seed is None and other._seed is None and self.params() == other.params():
                return
        if self.params() != other.params():
            raise ValueError(f"collections made with different parameters: {_describe(self)} and "
                             f"{_describe(other)}")

    def __add__(self, other: "Collection") -> "Collection":
        if not isinstance(other, Collection):
            return NotImplemented
        self.check_compatible(other)
        offsets = np.concatenate([self._offsets[:-1], other._offsets + self._offsets[-1]])
        return Collection(self._names + other._names,
                          np.concatenate([self._lengths, other._lengths]), offsets,
                          np.concatenate([self._hashes, other._hashes]), k=self._k,
                          num_hashes=self._num_hashes, seed=self._seed, hash=self._hash,
                          min_count=self._min_count)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Collection):
            return NotImplemented
        return (self.params() == other.params() and self._names == other._names
                and np.array_equal(self._lengths, other._lengths)
                and np.array_equal(self._offsets, other._offsets)
                and np.array_equal(self._hashes, other._hashes))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"Collection({len(self)} sketches, {_describe(self)})"

    # -- files ------------------------------------------------------------------------------

    def _file_args(self) -> Tuple[Any, ...]:
        if self._seed is None:
            raise ValueError("sketches made with seed=None use this process's own hash keys and "
                             "mean nothing in another process: sketch with a seed to save them")
        encoded = [n.encode("utf-8") for n in self._names]
        name_offsets = np.zeros(len(encoded) + 1, dtype="<u8")
        np.cumsum([len(e) for e in encoded], out=name_offsets[1:])
        return (self._k, HASH_KINDS.index(self._hash), self._seed, self._num_hashes,
                self._min_count, np.ascontiguousarray(self._lengths, dtype="<u8"),
                np.ascontiguousarray(self._offsets, dtype="<u8"),
                np.ascontiguousarray(self._hashes, dtype="<u8"), name_offsets, b"".join(encoded))

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the collection to `path` (a temporary file in the same folder, renamed when
        complete: a failed save leaves no partial file). Byte-identical for equal collections."""
        args = self._file_args()
        write_then_rename(path, lambda tmp: _native.write_collection_file(tmp, *args))

    def to_bytes(self) -> bytes:
        """The bytes `save` would write."""
        return _native.encode_collection(*self._file_args())

    def __reduce__(self) -> Tuple[Any, Tuple[bytes]]:
        return (from_bytes, (self.to_bytes(),))


def _describe(c: Collection) -> str:
    seed = "None (this process's keys)" if c.seed is None else str(c.seed)
    return (f"k={c.k}, num_hashes={c.num_hashes}, hash={c.hash!r}, seed={seed}, "
            f"min_count={c.min_count}")


_LAYOUT = ("k", "hash_kind", "seed", "num_hashes", "min_count", "canonical", "count",
           "total_hashes", "names_bytes", "lengths_at", "hash_offsets_at", "name_offsets_at",
           "hashes_at", "names_at", "file_size")


def _from_buffer(buffer: Any, layout: Tuple[int, ...], keep: Any) -> Collection:
    f = dict(zip(_LAYOUT, layout))
    n = f["count"]

    def words(at: int, count: int) -> np.ndarray:
        return np.frombuffer(buffer, dtype="<u8", count=count, offset=at)

    name_offsets = words(f["name_offsets_at"], n + 1)
    blob = bytes(buffer[f["names_at"]:f["names_at"] + f["names_bytes"]])
    names = [blob[int(a):int(b)].decode("utf-8") for a, b in zip(name_offsets[:-1], name_offsets[1:])]
    return Collection(names, words(f["lengths_at"], n), words(f["hash_offsets_at"], n + 1),
                      words(f["hashes_at"], f["total_hashes"]), k=f["k"],
                      num_hashes=f["num_hashes"], seed=f["seed"], hash=HASH_KINDS[f["hash_kind"]],
                      min_count=f["min_count"], keep=keep)


def from_bytes(data: bytes) -> Collection:
    """A collection from the bytes of a saved file (ValueError when they are not one)."""
    layout = _native.check_collection(bytes(data))
    return _from_buffer(data, layout, None)


def load_collection(path: Union[str, "os.PathLike[str]"]) -> Collection:
    """Loads a saved collection; its hashes stay in the mapped file until used."""
    path = os.fspath(path)
    try:
        layout = _native.check_collection_file(path)
    except ValueError as e:
        raise ValueError(f"{path}: {e}") from None
    with open(path, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    if len(mapped) != dict(zip(_LAYOUT, layout))["file_size"]:
        mapped.close()
        raise ValueError(f"{path}: the file changed while it was loaded")
    return _from_buffer(mapped, layout, mapped)
