"""Comparing collections: dense matrices, sparse and top-k pair lists."""
from __future__ import annotations

import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _native
from ._collection import Collection, estimated_size
from ._errors import InternalError, ParameterError, ParameterTypeError, SketchWarning
from ._params import check_threads

ESTIMATORS = ("mash", "jaccard", "containment", "bounded-walk-mash", "bounded-walk-jaccard")

# The extension's Estimator enum, by name: the two sides must agree on every value.
if dict(_native.ESTIMATORS) != {name: i for i, name in enumerate(ESTIMATORS)}:
    raise InternalError(f"the extension's estimators {_native.ESTIMATORS} are not {ESTIMATORS}")


def _estimator_code(estimator: str) -> int:
    if not isinstance(estimator, str) or estimator not in ESTIMATORS:
        raise ParameterError(f"estimator must be one of {', '.join(map(repr, ESTIMATORS))}, got {estimator!r}")
    return int(_native.ESTIMATORS[estimator])


def _setup(a: Collection, b: Optional[Collection], estimator: str,
           threads: Optional[int]) -> Tuple[int, int]:
    if not isinstance(a, Collection):
        raise ParameterTypeError(f"a must be a Collection, not {type(a).__name__}")
    if b is not None:
        a.check_compatible(b)
    return _estimator_code(estimator), check_threads(threads)


def distances(a: Collection, b: Optional[Collection] = None, estimator: str = "mash",
              threads: Optional[int] = None) -> np.ndarray:
    """All distances as a dense float64 matrix: n x n (zero diagonal; symmetric but for
    "containment", which is not) for one collection, n x m (row = sketch of `a`, column = sketch
    of `b`) for two.

    estimator: "mash" (Mash's distance: equal to `mash dist` on murmur3 sketches), "jaccard"
    (1 - J), "containment" (1 - containment of the row sketch in the column sketch),
    "bounded-walk-mash" / "bounded-walk-jaccard" (the estimates of kavrine.mash_matrix /
    jaccard_matrix). Runs on the worker pool with the interpreter lock released; Ctrl-C stops it.
    threads: the pool's workers this call may use at once, 1 to 4096 (default: the pool's size,
    KAVRINE_NUM_THREADS or the CPUs); the others stay free for other calls.
    """
    code, workers = _setup(a, b, estimator, threads)
    m = len(a) if b is None else len(b)
    out = np.empty((len(a), m), dtype="<f8")
    _native.distances(a, b, code, a.params(), workers, out)
    return out


class Pairs:
    """Pairs of sketches kept by `pairs`, one row per pair, as NumPy arrays of equal length.

    query: index into `a`; reference: index into `b` (or `a`); distance, pvalue (float64);
    shared, total: the hashes shared and the number they are counted over (uint64).
    """

    __slots__ = ("query", "reference", "distance", "pvalue", "shared", "total", "query_names",
                 "reference_names", "estimator")

    def __init__(self, query: np.ndarray, reference: np.ndarray, distance: np.ndarray,
                 pvalue: np.ndarray, shared: np.ndarray, total: np.ndarray,
                 query_names: List[str], reference_names: List[str], estimator: str) -> None:
        self.query = query
        self.reference = reference
        self.distance = distance
        self.pvalue = pvalue
        self.shared = shared
        self.total = total
        self.query_names = query_names
        self.reference_names = reference_names
        self.estimator = estimator

    def __len__(self) -> int:
        return len(self.query)

    def __repr__(self) -> str:
        return f"Pairs({len(self)} pairs, estimator={self.estimator!r})"

    # The one table of pairs: Parquet written by the command line and by the Dask path, and
    # to_pandas, all have these columns, in this order, of these types.
    COLUMNS = (("query", "uint64"), ("reference", "uint64"), ("query_name", "string"),
               ("reference_name", "string"), ("distance", "float64"), ("pvalue", "float64"),
               ("shared", "uint64"), ("total", "uint64"))

    def _columns(self, query_offset: int, reference_offset: int) -> Dict[str, np.ndarray]:
        """The columns of COLUMNS as NumPy arrays (names as object arrays of str)."""
        def named(names: List[str], at: np.ndarray) -> np.ndarray:
            table = np.empty(len(names), dtype=object)
            table[:] = names
            return table[at.astype(np.intp)]

        return {"query": self.query + np.uint64(query_offset),
                "reference": self.reference + np.uint64(reference_offset),
                "query_name": named(self.query_names, self.query),
                "reference_name": named(self.reference_names, self.reference),
                "distance": self.distance, "pvalue": self.pvalue, "shared": self.shared,
                "total": self.total}

    @staticmethod
    def arrow_schema() -> Any:
        """The pyarrow schema of `to_arrow` (needs pyarrow)."""
        import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]
        return pa.schema([(name, pa.string() if kind == "string" else pa.from_numpy_dtype(np.dtype(kind)))
                          for name, kind in Pairs.COLUMNS])

    def to_arrow(self, query_offset: int = 0, reference_offset: int = 0) -> Any:
        """A pyarrow Table with columns query, reference (indices, uint64), query_name,
        reference_name (string), distance, pvalue (float64), shared, total (uint64) (needs
        pyarrow). `query_offset` and `reference_offset` are added to the indices: where the
        compared collections start within larger ones (the Dask path compares slices)."""
        import pyarrow as pa
        schema = Pairs.arrow_schema()
        columns = self._columns(query_offset, reference_offset)
        return pa.Table.from_arrays([pa.array(columns[field.name], type=field.type)
                                     for field in schema], schema=schema)

    def to_pandas(self) -> Any:
        """A DataFrame with the columns of `to_arrow` (needs pandas; not pyarrow)."""
        import pandas as pd  # type: ignore[import-untyped, unused-ignore]
        return pd.DataFrame(self._columns(0, 0))

    def to_scipy(self, value: str = "distance") -> Any:
        """A scipy.sparse COO matrix (queries x references) of `value` ("distance", "pvalue",
        "shared" or "total") at the kept pairs (needs SciPy). A kept distance of 0 is stored as
        an explicit zero."""
        import scipy.sparse as sp  # type: ignore[import-untyped, unused-ignore]
        data = getattr(self, value)
        return sp.coo_matrix((data, (self.query.astype(np.int64), self.reference.astype(np.int64))),
                             shape=(len(self.query_names), len(self.reference_names)))


_MAX_TOP_K = 1 << 62  # twice it plus a margin still fits the row bound's 64 bits


def _hit_filter(max_distance: Optional[float], max_pvalue: Optional[float],
                top_k: Optional[int]) -> Tuple[float, float, int]:
    """Checks the bounds of `pairs` and gives them as the compiled code takes them (a negative
    bound keeps everything; top_k 0 keeps every pair within the bounds)."""
    if max_distance is not None and not max_distance >= 0:
        raise ParameterError(f"max_distance must be >= 0, got {max_distance!r}")
    if max_pvalue is not None and not max_pvalue >= 0:
        raise ParameterError(f"max_pvalue must be >= 0, got {max_pvalue!r}")
    if top_k is not None and (isinstance(top_k, bool) or not isinstance(top_k, int) or top_k < 1):
        raise ParameterError(f"top_k must be a positive int, got {top_k!r}")
    # A top_k beyond any collection's size keeps every candidate: it is given as the largest
    # count the compiled code takes, never wrapped around to a small one.
    return (-1.0 if max_distance is None else float(max_distance),
            -1.0 if max_pvalue is None else float(max_pvalue), min(top_k or 0, _MAX_TOP_K))


def _unsized(col: Collection) -> List[int]:
    """The sketches of `col` that hold hashes but no sequence length (imported without one:
    sourmash signatures, some .msh files)."""
    return np.flatnonzero((col.lengths == 0) & (col.sizes > 0)).tolist()


def unsized(col: Collection) -> Tuple[int, List[str]]:
    """How many sketches of `col` lack a length (see `_unsized`), and the names of the first
    three."""
    missing = _unsized(col)
    return len(missing), [col.names[i] for i in missing[:3]]


def warn_unsized(total: int, named: Sequence[str], stacklevel: int) -> None:
    """The one SketchWarning of a comparison whose sketches without length were given Mash's
    estimate of their genome size."""
    more = ", ..." if total > len(named) else ""
    warnings.warn(f"{total} sketch{'es' if total != 1 else ''} without a sequence length "
                  f"({', '.join(map(repr, named))}{more}): their p-values use the genome "
                  "size estimated from the sketch, as Mash does for reads", SketchWarning,
                  stacklevel=stacklevel + 1)


def _with_sizes(collections: List[Collection]) -> List[Collection]:
    """The collections with every sketch of no length (see `unsized`) given Mash's estimate of
    its genome size from its hashes, as `mash sketch -r` stores for reads; one SketchWarning
    when any was. Without it their p-values would be NaN, and a p-value bound would silently
    drop every pair they are in."""
    out: List[Collection] = []
    total = 0
    named: List[str] = []
    for col in collections:
        missing = _unsized(col)
        if not missing:
            out.append(col)
            continue
        total += len(missing)
        named.extend(col.names[i] for i in missing[:3 - len(named)])
        lengths = col.lengths.copy()
        for i in missing:
            lengths[i] = estimated_size(col.hashes(i), col.params())
        out.append(Collection._trusted(col.names, lengths, col.offsets, col.all_hashes,
                                       col.params(), col.min_counts, col.comments))
    if total:
        warn_unsized(total, named, stacklevel=3)
    return out


def pairs(a: Collection, b: Optional[Collection] = None, estimator: str = "mash",
          max_distance: Optional[float] = None, max_pvalue: Optional[float] = None,
          top_k: Optional[int] = None, threads: Optional[int] = None) -> Pairs:
    """The pairs within `max_distance` and/or `max_pvalue`, or the `top_k` nearest references of
    each query, computed block by block (never a dense matrix in memory).

    With `b` None: the pairs (i, j), i < j, of `a` (with top_k, every other sketch of `a` is a
    candidate reference, so each sketch gets its own nearest neighbours); with `b`: every
    query x reference pair. Rows are sorted by query, then by reference (or, with top_k, by
    distance, ties by reference). threads: as for `distances`.

    P-values follow `mash dist` from the sketches' lengths; a sketch of length 0 (imported
    without one) is given the genome size estimated from its hashes, with a SketchWarning.
    """
    code, workers = _setup(a, b, estimator, threads)
    filt = _hit_filter(max_distance, max_pvalue, top_k)
    max_d, max_p, top = filt
    if b is None:
        a, = _with_sizes([a])
    else:
        a, b = _with_sizes([a, b])
    raw = _native.pairs(a, b, code, a.params(), workers, max_d, max_p, top)
    ref = a if b is None else b
    return Pairs(np.frombuffer(raw["query"], dtype="<u8"), np.frombuffer(raw["reference"], dtype="<u8"),
                 np.frombuffer(raw["distance"], dtype="<f8"), np.frombuffer(raw["pvalue"], dtype="<f8"),
                 np.frombuffer(raw["shared"], dtype="<u8"), np.frombuffer(raw["total"], dtype="<u8"),
                 a.names, ref.names, estimator)
