"""`SketchParams`: what every sketch of a collection shares, checked once; and the one rule for
`threads`."""
from __future__ import annotations

import dataclasses
from typing import Any, Iterator, Optional

import numpy as np

from . import _native
from ._errors import InternalError, ParameterError, ParameterTypeError

HASH_KINDS = ("kavrine", "murmur3")
# The sketch size when none is given, per hash: Mash's (and sourmash's usual num) 1000 for
# murmur3, so that its sketches and numbers equal theirs with no other option; 1024 for kavrine.
DEFAULT_NUM_HASHES = {"kavrine": 1024, "murmur3": 1000}
MAX_SKETCH_SIZE = 1 << 32
MAX_THREADS = 4096

# The extension's HashKind enum, by name: the two sides must agree on every value.
if dict(_native.HASH_KINDS) != {name: i for i, name in enumerate(HASH_KINDS)}:
    raise InternalError(f"the extension's hash kinds {_native.HASH_KINDS} are not {HASH_KINDS}")


def check_int(name: str, value: Any, low: int, high: int) -> int:
    """`value` as an int in [low, high]: ParameterTypeError (a TypeError) for anything but an int
    (bool included), ParameterError (a ValueError) outside the range."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ParameterTypeError(f"{name} must be an int, not {type(value).__name__}")
    number = int(value)
    if not low <= number <= high:
        raise ParameterError(f"{name} must be in [{low}, {high}], got {number}")
    return number


def check_threads(threads: Any) -> int:
    """The worker cap of one call: an int from 1 to 4096, or None for the process pool's size
    (KAVRINE_NUM_THREADS, else the CPUs this process may run on)."""
    if threads is None:
        return min(int(_native.default_threads()), MAX_THREADS)
    return check_int("threads", threads, 1, MAX_THREADS)


@dataclasses.dataclass(frozen=True)
class SketchParams:
    """How sketches are made. Sketches compare when k, num_hashes, seed and hash agree
    (`comparable`); min_count says how a sketch was made (genomes 1, filtered read sets more).

    k: k-mer length (1-32). num_hashes: sketch size (bottom-k MinHash, 1 to 2^32); None (the
        default) gives the hash's default: 1000 for murmur3 (Mash's), 1024 for kavrine.
    seed: the hash seed (default 42; below 2^32 for murmur3). None uses the per-process keys of
        the `kavrine` module (hash "kavrine" only; such sketches cannot be saved).
    hash: "kavrine" (fast, seeded) or "murmur3" (Mash's and sourmash's hash).
    min_count: keep only k-mers seen at least this many times (1 to 2^63 - 1).

    Checked when made: a SketchParams that exists is valid. It also reads as a mapping of its
    fields (`params["k"]`, `dict(params)`, `{**params}`), as the parameters of a collection did
    when they were a dict.
    """

    k: int = 21
    num_hashes: int = None  # type: ignore[assignment]  # None: DEFAULT_NUM_HASHES[hash]
    seed: Optional[int] = 42
    hash: str = "kavrine"
    min_count: int = 1

    def __post_init__(self) -> None:
        set_field = object.__setattr__
        set_field(self, "k", check_int("k", self.k, 1, 32))
        if not isinstance(self.hash, str) or self.hash not in HASH_KINDS:
            raise ParameterError(f"hash must be 'kavrine' or 'murmur3', got {self.hash!r}")
        if self.num_hashes is None:
            set_field(self, "num_hashes", DEFAULT_NUM_HASHES[self.hash])
        set_field(self, "num_hashes", check_int("num_hashes", self.num_hashes, 1, MAX_SKETCH_SIZE))
        if self.seed is None:
            if self.hash == "murmur3":
                raise ParameterError("seed=None (this process's keys) applies to hash='kavrine' only")
        else:
            high = (1 << 32) - 1 if self.hash == "murmur3" else (1 << 64) - 1
            set_field(self, "seed", check_int("seed", self.seed, 0, high))
        set_field(self, "min_count", check_int("min_count", self.min_count, 1, (1 << 63) - 1))

    @property
    def hash_kind(self) -> int:
        """The hash's number in the extension's HashKind enum."""
        return int(_native.HASH_KINDS[self.hash])

    def keys(self) -> Iterator[str]:
        return iter(f.name for f in dataclasses.fields(self))

    def __getitem__(self, name: str) -> Any:
        if name not in _FIELDS:
            raise KeyError(name)
        return getattr(self, name)

    def __iter__(self) -> Iterator[str]:
        return self.keys()

    def __len__(self) -> int:
        return len(_FIELDS)

    def comparable(self, other: "SketchParams") -> bool:
        """Whether sketches made with `self` and with `other` compare: the same k, num_hashes,
        seed and hash (min_count says how a sketch was made, not whether it compares)."""
        return (self.k, self.num_hashes, self.seed, self.hash) == (other.k, other.num_hashes,
                                                                  other.seed, other.hash)

    def describe(self) -> str:
        """The parameters in words, for messages."""
        seed = "None (this process's keys)" if self.seed is None else str(self.seed)
        return (f"k={self.k}, num_hashes={self.num_hashes}, hash={self.hash!r}, seed={seed}, "
                f"min_count={self.min_count}")


_FIELDS = frozenset(f.name for f in dataclasses.fields(SketchParams))
