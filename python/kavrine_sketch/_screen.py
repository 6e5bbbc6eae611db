"""Screening a read set (or any sequences) for the references it contains, as `mash screen`."""
from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native
from ._collection import Collection
from ._errors import ParameterError, ParameterTypeError
from ._inputs import Input, sources
from ._params import SketchParams, check_threads
from ._sketching import Options, Progress, check_progress, execute


class Screen:
    """How much of each reference a read set contains, sorted by identity (highest first, ties by
    reference index). Arrays of equal length, one row per reference:

    reference (index into the references), identity (estimated sequence identity of the reference
    to what the reads contain: containment^(1/k)), shared (reference hashes seen in the reads),
    total (reference sketch size), median_multiplicity (how often the median shared hash was seen),
    pvalue (of `shared` chance matches, given the read set's estimated number of distinct k-mers).
    """

    __slots__ = ("reference", "identity", "shared", "total", "median_multiplicity", "pvalue",
                 "names", "distinct_kmers")
    reference: np.ndarray
    identity: np.ndarray
    shared: np.ndarray
    total: np.ndarray
    median_multiplicity: np.ndarray
    pvalue: np.ndarray
    names: List[str]
    distinct_kmers: int

    def __init__(self, **fields: Any) -> None:
        for name, value in fields.items():
            setattr(self, name, value)

    def __len__(self) -> int:
        return len(self.reference)

    def __repr__(self) -> str:
        hits = int((self.shared > 0).sum())
        return f"Screen({len(self)} references, {hits} with shared hashes)"

    def to_pandas(self) -> Any:
        import pandas as pd  # type: ignore[import-untyped, unused-ignore]
        names = np.array(self.names, dtype=np.object_)
        return pd.DataFrame({
            "reference": self.reference,
            "name": names[self.reference.astype(np.intp)] if len(self) else np.array([], dtype=object),
            "identity": self.identity, "shared": self.shared, "total": self.total,
            "median_multiplicity": self.median_multiplicity, "pvalue": self.pvalue})


def screen(references: Collection, reads: Union[Input, Sequence[Input]],
           threads: Optional[int] = None,
           progress: Optional[Callable[[Progress], Any]] = None,
           winner_takes_all: bool = False) -> Screen:
    """The containment of each reference sketch in the k-mers of `reads` (FASTA/FASTQ inputs, any
    compression `sketch` reads), hashed with the references' parameters. Identity, shared hashes,
    median multiplicity and p-value follow `mash screen`: on murmur3 references they equal its
    output.

    winner_takes_all: as `mash screen -w`, each hash seen in the reads counts for one reference
    only, the one of highest identity (ties: the longer reference, then the one Mash visits first),
    and the identities, median multiplicities and p-values are computed again from what each
    reference kept: shared hashes are no longer reported twice."""
    if not isinstance(references, Collection):
        raise ParameterTypeError(f"references must be a Collection, not {type(references).__name__}")
    if len(references) == 0:
        raise ParameterError("references is an empty collection: there is nothing to screen for")
    if references.min_count != 1:
        raise ParameterError("references sketched with min_count > 1 cannot be screened against")
    threads = check_threads(threads)
    check_progress(progress)
    params: SketchParams = references.params()
    k, num_hashes, hash_ = params.k, params.num_hashes, params.hash
    options = Options(params, False)
    table = np.ascontiguousarray(references.all_hashes, dtype="<u8")
    jobs, results = execute(sources(reads), options, threads, progress, screen=table)

    keys: Optional[np.ndarray] = None
    counts: Optional[np.ndarray] = None
    mixture = np.zeros(0, dtype="<u8")
    for taken, seen_counts in results:
        keys = np.frombuffer(seen_counts["keys"], dtype="<u8")
        c = np.frombuffer(seen_counts["counts"], dtype="<u8")
        counts = c.copy() if counts is None else counts + c
        for sketch in taken:
            mixture = np.union1d(mixture, np.frombuffer(sketch["hashes"], dtype="<u8"))[:num_hashes]
    assert keys is not None and counts is not None

    bits = 32.0 if hash_ == "murmur3" and k <= 16 else 64.0
    distinct = int(2.0 ** bits * len(mixture) / float(mixture[-1])) if len(mixture) else 0
    kmer_space = 4.0 ** k
    # Every reference value is a key: how often the reads held each, per reference at once.
    n = len(references)
    offsets = references.offsets.astype(np.intp)
    total = np.diff(references.offsets).astype("<u8")
    seen = counts[np.searchsorted(keys, references.all_hashes)]
    held = seen > 0
    owner = np.repeat(np.arange(n, dtype=np.intp), np.diff(offsets))[held]
    depths = seen[held]
    shared = np.bincount(owner, minlength=n).astype("<u8")
    identity = _identities(shared, total, k)
    if winner_takes_all:
        owner, depths = _winners(references.all_hashes[held], owner, depths, identity,
                                 references.lengths.astype(np.int64))
        shared = np.bincount(owner, minlength=n).astype("<u8")
        identity = _identities(shared, total, k)
    # The median multiplicity: the depths of the values held, sorted within each reference, and
    # the middle one of each reference that holds any.
    depths = depths[np.lexsort((depths, owner))]
    first = np.concatenate(([0], np.cumsum(shared)[:-1])).astype(np.intp)
    median = np.zeros(n, dtype="<u8")
    hits = np.flatnonzero(shared)
    median[hits] = depths[first[hits] + (shared[hits] // 2).astype(np.intp)]
    pvalue = np.ones(n, dtype="<f8")
    for i in hits.tolist():
        pvalue[i] = _native.binomial_upper_tail(int(shared[i]), distinct / kmer_space, int(total[i]))
    order = np.lexsort((np.arange(n), -identity))
    return Screen(reference=order.astype("<u8"), identity=identity[order], shared=shared[order],
                  total=total[order], median_multiplicity=median[order], pvalue=pvalue[order],
                  names=references.names, distinct_kmers=distinct)


def _identities(shared: np.ndarray, total: np.ndarray, k: int) -> np.ndarray:
    """Mash's identity estimate of each reference: (shared / total)^(1/k), 1 when every hash is
    shared, 0 when none is. One C pow() each (Python's float power), as Mash computes it: a
    vectorised power may differ in the last bit, and the winner-takes-all pass compares these
    values for equality."""
    identity = np.zeros(len(shared), dtype="<f8")
    identity[shared == total] = 1.0
    for i in np.flatnonzero((shared > 0) & (shared != total)).tolist():
        identity[i] = (int(shared[i]) / int(total[i])) ** (1.0 / k)
    return identity


def _winners(values: np.ndarray, owner: np.ndarray, depths: np.ndarray, score: np.ndarray,
             length: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Mash's winner-takes-all assignment. `values[j]` is a reference hash seen `depths[j]` times in
    the reads and held by reference `owner[j]` (owners ascending, as the collection stores them).
    Each distinct value goes to one of the references holding it: the highest `score`, then the
    greatest `length`, then the first of them in the order Mash visits the holders (_mash_order).
    Returns the (owner, depth) of each distinct value."""
    if len(values) == 0:
        return owner, depths
    order = np.lexsort((owner, -length[owner], -score[owner], values))
    values, owner, depths = values[order], owner[order], depths[order]
    start = np.flatnonzero(np.concatenate(([True], values[1:] != values[:-1])))
    winner = owner[start].copy()
    # Only a value whose two best holders tie on score and length needs Mash's visiting order.
    end = np.append(start[1:], len(values))
    groups = np.flatnonzero(end - start > 1)
    best, second = owner[start[groups]], owner[start[groups] + 1]
    tied = groups[(score[best] == score[second]) & (length[best] == length[second])]
    visits: Dict[Tuple[int, ...], Dict[int, int]] = {}
    hashes = _robin_hood_hashes(len(score)) if len(tied) else []
    for g in tied.tolist():
        group = owner[start[g]:end[g]]
        top = group[(score[group] == score[group[0]]) & (length[group] == length[group[0]])]
        holders = tuple(np.sort(group).tolist())
        if holders not in visits:
            visits[holders] = {index: rank for rank, index in enumerate(_mash_order(holders, hashes))}
        winner[g] = min(top.tolist(), key=visits[holders].__getitem__)
    return winner, depths[start]


# The order in which Mash 2.3 visits the references that hold one hash: a robin_hood::unordered_set
# of uint64_t (robin-hood-hashing 3.9, bundled with Mash) filled in ascending reference order, read
# from its first slot to its last. Rebuilt here from that library's rules: the integer hash, slots
# from the hash's upper bits, an info byte of probe distance and hash bits, a load of 80 % with
# doubling, and halving of the info increment when a probe distance would overflow the byte.
def _robin_hood_hashes(count: int) -> List[int]:
    """robin_hood::hash<uint64_t> of 0 .. count - 1 (64-bit products wrap, as in C++)."""
    x = np.arange(count, dtype=np.uint64)

    def rotr(v: np.ndarray) -> np.ndarray:
        return (v >> np.uint64(32)) | (v << np.uint64(32))
    product = x * np.uint64(0xA24BAED4963EE407) + rotr(x) * np.uint64(0x9FB21C651E98DF25)
    return rotr(product).tolist()  # type: ignore[no-any-return]


def _mash_order(indices: Sequence[int], hashes: Sequence[int]) -> List[int]:
    """The visiting order of the set holding `indices`, inserted in the given order; `hashes[i]`
    is the library's hash of index i."""
    table = _RobinHoodSet()
    for index in indices:
        table.insert(index, hashes[index])
    return table.in_slot_order()


class _RobinHoodSet:
    """The slots of robin_hood::unordered_flat_set<uint64_t>: enough of it to give its iteration
    order (insertion only, no erasure)."""

    def __init__(self) -> None:
        self.mask = 0
        self.size = 0
        self.allowed = 0
        self.info_inc = 32
        self.hash_shift = 0
        self.keys: List[int] = []
        self.hashes: List[int] = []
        self.info = [0] * 8

    @staticmethod
    def _allowed(buckets: int) -> int:
        return buckets * 80 // 100

    @classmethod
    def _slots(cls, buckets: int) -> int:
        return buckets + min(cls._allowed(buckets), 0xFF)

    def _init(self, buckets: int) -> None:
        self.mask, self.size, self.allowed = buckets - 1, 0, self._allowed(buckets)
        slots = self._slots(buckets)
        self.keys = [0] * slots
        self.hashes = [0] * slots
        self.info = [0] * (slots + 8)  # the library's padding: 8-byte reads past the sentinel
        self.info[slots] = 1  # sentinel
        self.info_inc, self.hash_shift = 32, 0

    def _home(self, h: int) -> Tuple[int, int]:
        return (h >> 5) & self.mask, self.info_inc + ((h & 31) >> self.hash_shift)

    def _shift_up(self, free: int, at: int) -> None:
        self.keys[at + 1:free + 1] = self.keys[at:free]
        self.hashes[at + 1:free + 1] = self.hashes[at:free]
        for i in range(free, at, -1):
            self.info[i] = (self.info[i - 1] + self.info_inc) & 0xFF
            if self.info[i] + self.info_inc > 0xFF:
                self.allowed = 0

    def _put(self, at: int, info: int, key: int, h: int) -> None:
        info &= 0xFF
        if info + self.info_inc > 0xFF:
            self.allowed = 0
        free = at
        while self.info[free]:
            free += 1
        if free != at:
            self._shift_up(free, at)
        self.keys[at], self.hashes[at], self.info[at] = key, h, info
        self.size += 1

    def _try_increase_info(self) -> bool:
        if self.info_inc <= 2:
            return False
        self.info_inc >>= 1
        self.hash_shift += 1
        slots = self._slots(self.mask + 1)
        for i in range((slots + 7) // 8 * 8):
            self.info[i] >>= 1
        self.info[slots] = 1
        self.allowed = self._allowed(self.mask + 1)
        return True

    def _grow(self) -> None:
        if self.mask == 0:
            self._init(8)
            return
        if self.size < self._allowed(self.mask + 1) and self._try_increase_info():
            return
        keys, hashes, info = self.keys, self.hashes, self.info
        slots = self._slots(self.mask + 1)
        self._init((self.mask + 1) * 2)
        for i in range(slots):
            if info[i]:
                self._move_in(keys[i], hashes[i])

    def _move_in(self, key: int, h: int) -> None:
        # A key known to be new, during a rehash.
        if self.allowed == 0:
            self._try_increase_info()
        at, info = self._home(h)
        while info <= self.info[at]:
            at, info = at + 1, info + self.info_inc
        self._put(at, info, key, h)

    def insert(self, key: int, h: int) -> None:
        while True:
            at, info = self._home(h)
            while info < self.info[at]:
                at, info = at + 1, info + self.info_inc
            while info == self.info[at]:
                if self.keys[at] == key:
                    return
                at, info = at + 1, info + self.info_inc
            if self.size >= self.allowed:
                self._grow()
                continue
            self._put(at, info, key, h)
            return

    def in_slot_order(self) -> List[int]:
        slots = self._slots(self.mask + 1) if self.mask else 0
        return [self.keys[i] for i in range(slots) if self.info[i]]
