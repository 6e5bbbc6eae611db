"""`SketchParams`: what every sketch of a collection shares, checked once."""
from __future__ import annotations

import dataclasses
from typing import Any, Optional

import numpy as np

from ._errors import ParameterError, ParameterTypeError

HASH_KINDS = ("kavrine", "murmur3")
MAX_SKETCH_SIZE = 1 << 32


def check_int(name: str, value: Any, low: int, high: int) -> int:
    """`value` as an int in [low, high]: ParameterTypeError (a TypeError) for anything but an int
    (bool included), ParameterError (a ValueError) outside the range."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ParameterTypeError(f"{name} must be an int, not {type(value).__name__}")
    number = int(value)
    if not low <= number <= high:
        raise ParameterError(f"{name} must be in [{low}, {high}], got {number}")
    return number


@dataclasses.dataclass(frozen=True)
class SketchParams:
    """How sketches are made; two collections compare only when these agree.

    k: k-mer length (1-32). num_hashes: sketch size (bottom-k MinHash, 1 to 2^32).
    seed: the hash seed (default 42; below 2^32 for murmur3). None uses the per-process keys of
        the `kavrine` module (hash "kavrine" only; such sketches cannot be saved).
    hash: "kavrine" (fast, seeded) or "murmur3" (Mash's and sourmash's hash).
    min_count: keep only k-mers seen at least this many times (1 to 2^63 - 1).

    Checked when made: a SketchParams that exists is valid.
    """

    k: int = 21
    num_hashes: int = 1024
    seed: Optional[int] = 42
    hash: str = "kavrine"
    min_count: int = 1

    def __post_init__(self) -> None:
        set_field = object.__setattr__
        set_field(self, "k", check_int("k", self.k, 1, 32))
        set_field(self, "num_hashes", check_int("num_hashes", self.num_hashes, 1, MAX_SKETCH_SIZE))
        if not isinstance(self.hash, str) or self.hash not in HASH_KINDS:
            raise ParameterError(f"hash must be 'kavrine' or 'murmur3', got {self.hash!r}")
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
        return HASH_KINDS.index(self.hash)
