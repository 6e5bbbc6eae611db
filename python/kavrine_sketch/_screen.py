"""Screening a read set (or any sequences) for the references it contains, as `mash screen`."""
from __future__ import annotations

from typing import Any, Callable, List, Optional, Sequence, Union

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
           progress: Optional[Callable[[Progress], Any]] = None) -> Screen:
    """The containment of each reference sketch in the k-mers of `reads` (FASTA/FASTQ inputs, any
    compression `sketch` reads), hashed with the references' parameters. Identity, shared hashes,
    median multiplicity and p-value follow `mash screen` (without its winner-takes-all option):
    on murmur3 references they equal its output."""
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
    shared = np.bincount(owner, minlength=n).astype("<u8")
    # The median multiplicity: the depths of the values held, sorted within each reference (owner
    # stays ascending), and the middle one of each reference that holds any.
    depths = seen[held]
    depths = depths[np.lexsort((depths, owner))]
    first = np.concatenate(([0], np.cumsum(shared)[:-1])).astype(np.intp)
    median = np.zeros(n, dtype="<u8")
    hits = np.flatnonzero(shared)
    median[hits] = depths[first[hits] + (shared[hits] // 2).astype(np.intp)]
    identity = np.zeros(n, dtype="<f8")
    identity[shared == total] = 1.0
    pvalue = np.ones(n, dtype="<f8")
    for i in hits.tolist():
        x, t = int(shared[i]), int(total[i])
        identity[i] = 1.0 if x == t else (x / t) ** (1.0 / k)
        pvalue[i] = _native.binomial_upper_tail(x, distinct / kmer_space, t)
    order = np.lexsort((np.arange(n), -identity))
    return Screen(reference=order.astype("<u8"), identity=identity[order], shared=shared[order],
                  total=total[order], median_multiplicity=median[order], pvalue=pvalue[order],
                  names=references.names, distinct_kmers=distinct)
