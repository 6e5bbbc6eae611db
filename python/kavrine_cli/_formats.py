"""What results look like: dense matrices (TSV, CSV, PHYLIP, JSON, .npy), sparse pair lists (Mash's
tab lines, TSV, CSV, Parquet) and screen reports, written row by row to a binary stream.

Numbers are written with the shortest decimal text that reads back as the same 64-bit value
(Python's repr), so nothing is lost between formats. Text formats are produced a row at a time from
the NumPy arrays of kavrine_sketch, so writing costs one row of text at a time, not the whole table.
"""

from __future__ import annotations

import csv
import io
import struct
from typing import Any, BinaryIO, Callable, Dict, Iterable, List, Sequence

import numpy as np

import kavrine_sketch as ks

from ._errors import CliError

DENSE_FORMATS = ("tsv", "csv", "phylip", "json", "npy")
SPARSE_FORMATS = ("mash", "tsv", "csv", "parquet")
SCREEN_FORMATS = ("mash", "tsv", "csv")
BINARY_FORMATS = ("npy", "parquet")
# Formats that hold one triangle of the matrix, hence need a symmetric one.
TRIANGLE_FORMATS = ("phylip", "json")

_ROWS_PER_WRITE = 64
_CACHE_LIMIT = 1 << 16


class _Decimal:
    """Shortest round-trip text of float64 values, computed once per distinct value: a sketch-based
    estimate takes few distinct values (one per count of shared hashes), so a matrix of millions of
    cells needs a few hundred repr() calls and one table look-up per cell."""

    def __init__(self) -> None:
        self.values = np.empty(0, dtype=np.float64)  # sorted, distinct
        self.texts = np.empty(0, dtype=object)

    def of(self, values: np.ndarray) -> np.ndarray:
        """The texts of `values` (any shape), as an object array of the same shape."""
        flat = np.ascontiguousarray(values, dtype=np.float64).ravel()
        if not len(flat):
            return np.empty(values.shape, dtype=object)
        at = np.searchsorted(self.values, flat)
        if len(self.values):
            found = self.values[np.minimum(at, len(self.values) - 1)] == flat
            missing = flat[~found]
        else:
            missing = flat
        if len(missing):
            new = np.unique(missing)
            if len(self.values) + len(new) > _CACHE_LIMIT:
                # Values of a continuous kind (p-values): no table, one repr() each.
                return np.array(list(map(repr, flat.tolist())), dtype=object).reshape(values.shape)
            self.values = np.union1d(self.values, new)
            self.texts = np.array(list(map(repr, self.values.tolist())), dtype=object)
            at = np.searchsorted(self.values, flat)
        return self.texts[at].reshape(values.shape)

    def rows(self, block: np.ndarray) -> "Iterable[List[str]]":
        for texts in self.of(block):
            yield texts.tolist()

    def one(self, value: float) -> str:
        return repr(float(value))


def utf8(text: str) -> bytes:
    # Labels that came from undecodable file names keep their original bytes.
    return text.encode("utf-8", "surrogateescape")


class Matrix:
    """A labelled dense matrix (n x n float64) and how it was made (for titles and comments)."""

    def __init__(self, labels: Sequence[str], values: np.ndarray, symmetric: bool = True) -> None:
        if values.shape != (len(labels), len(labels)):
            raise ValueError("the values do not fit the labels")
        self.labels = list(labels)
        self.values = values
        self.symmetric = symmetric

    @property
    def n(self) -> int:
        return len(self.labels)

    def condensed(self) -> np.ndarray:
        """The strict upper triangle, row by row (SciPy's condensed form)."""
        return self.values[np.triu_indices(self.n, 1)]


def _quoted(field: str, dialect: str) -> str:
    out = io.StringIO()
    # The writer quotes fields holding its line terminator, so it needs the real one.
    csv.writer(out, dialect=dialect, lineterminator="\n").writerow([field])
    return out.getvalue()[:-1]


def _write_lines(out: BinaryIO, lines: Iterable[str]) -> None:
    chunk: List[str] = []
    for line in lines:
        chunk.append(line)
        if len(chunk) >= _ROWS_PER_WRITE:
            out.write(utf8("".join(chunk)))
            chunk.clear()
    if chunk:
        out.write(utf8("".join(chunk)))


def write_delimited(matrix: Matrix, out: BinaryIO, dialect: str) -> None:
    """Square matrix, labels in the first row and column (the top-left cell empty); labels holding
    the separator, a quotation mark or a line break are quoted as CSV does."""
    sep = "\t" if dialect == "excel-tab" else ","
    labels = [_quoted(label, dialect) for label in matrix.labels]
    text = _Decimal()

    def lines() -> Iterable[str]:
        yield sep.join([""] + labels) + "\n"
        for start in range(0, matrix.n, _ROWS_PER_WRITE):
            block = matrix.values[start:start + _ROWS_PER_WRITE]
            for label, row in zip(labels[start:start + _ROWS_PER_WRITE], text.rows(block)):
                yield label + sep + sep.join(row) + "\n"

    _write_lines(out, lines())


def check_labels(labels: Sequence[str], fmt: str) -> None:
    """Refuses labels the format cannot hold (PHYLIP and Mash's lines have no quoting), before
    anything is written."""
    if fmt not in ("phylip", "mash"):
        return
    name = "PHYLIP" if fmt == "phylip" else "the mash format"
    for label in labels:
        if any(ch in label for ch in "\t\n\r"):
            raise CliError(f"label {label!r} holds a tab or a line break, which {name} cannot hold")


def write_phylip(matrix: Matrix, out: BinaryIO) -> None:
    """Lower triangle as `mash triangle` writes it: a tab and n, then each label followed by its
    distances to the rows above it, tab-separated."""
    text = _Decimal()

    def lines() -> Iterable[str]:
        yield f"\t{matrix.n}\n"
        for i, (label, row) in enumerate(zip(matrix.labels, matrix.values)):
            yield "\t".join([label] + text.of(row[:i]).tolist()) + "\n"

    _write_lines(out, lines())


def write_json(matrix: Matrix, out: BinaryIO) -> None:
    """One line: {"labels": [...], "matrix": {"n": n, "data": [strict upper triangle, row by
    row]}}."""
    import json

    text = _Decimal()

    def lines() -> Iterable[str]:
        yield ('{"labels":' + json.dumps(matrix.labels, ensure_ascii=False, separators=(",", ":"))
               + ',"matrix":{"n":' + str(matrix.n) + ',"data":[')
        first = True
        for i, row in enumerate(matrix.values):
            upper = row[i + 1:]
            if not len(upper):
                continue
            cells = text.of(upper)
            if not np.isfinite(upper).all():
                cells[~np.isfinite(upper)] = "null"  # JSON has no NaN or infinity
            yield ("" if first else ",") + ",".join(cells.tolist())
            first = False
        yield "]}}\n"

    _write_lines(out, lines())


def npy_header(shape: Sequence[int]) -> bytes:
    """Header of a version 1.0 .npy file holding little-endian float64 in C order."""
    dims = f"({shape[0]},)" if len(shape) == 1 else "(" + ", ".join(str(d) for d in shape) + ")"
    text = "{'descr': '<f8', 'fortran_order': False, 'shape': " + dims + ", }"
    prefix = 10  # magic (6), version (2), header length (2)
    padding = -(prefix + len(text) + 1) % 64
    text += " " * padding + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode("latin-1")


def write_npy(matrix: Matrix, out: BinaryIO) -> None:
    """The full matrix as a NumPy .npy file (float64, little-endian, C order); labels are not
    kept."""
    out.write(npy_header(matrix.values.shape))
    for start in range(0, matrix.n, _ROWS_PER_WRITE):
        block = np.ascontiguousarray(matrix.values[start:start + _ROWS_PER_WRITE], dtype="<f8")
        out.write(block.tobytes())


DENSE_WRITERS: Dict[str, Callable[[Matrix, BinaryIO], None]] = {
    "tsv": lambda m, out: write_delimited(m, out, "excel-tab"),
    "csv": lambda m, out: write_delimited(m, out, "excel"),
    "phylip": write_phylip,
    "json": write_json,
    "npy": write_npy,
}


# -- sparse results ---------------------------------------------------------------------------

PAIR_COLUMNS = ("query", "reference", "distance", "pvalue", "shared", "total")


def write_pairs(pairs: ks.Pairs, fmt: str, out: BinaryIO) -> None:
    """The kept pairs of kavrine_sketch.pairs: `mash` gives Mash's `dist` lines (reference, query,
    distance, p-value, shared/total), tsv and csv a header and one row per pair, parquet the table
    of `Pairs.to_arrow` (indices and names of both sides, and the numbers: the table of the Dask
    path's files too)."""
    if fmt == "parquet":
        _write_parquet(pairs, out)
        return
    query_names = pairs.query_names
    reference_names = pairs.reference_names
    q = pairs.query.tolist()
    r = pairs.reference.tolist()
    text = _Decimal()
    d = text.of(pairs.distance).tolist()
    p = text.of(pairs.pvalue).tolist()
    s = pairs.shared.tolist()
    t = pairs.total.tolist()
    if fmt == "mash":
        lines: Iterable[str] = (
            f"{reference_names[j]}\t{query_names[i]}\t{dv}\t{pv}\t{sv}/{tv}\n"
            for i, j, dv, pv, sv, tv in zip(q, r, d, p, s, t))
        _write_lines(out, lines)
        return
    dialect = "excel-tab" if fmt == "tsv" else "excel"
    rows = ([query_names[i], reference_names[j], dv, pv, sv, tv]
            for i, j, dv, pv, sv, tv in zip(q, r, d, p, s, t))
    _write_table(out, dialect, PAIR_COLUMNS, rows)


SCREEN_COLUMNS = ("identity", "shared", "total", "median_multiplicity", "pvalue", "name")


def write_screen(result: Any, rows: np.ndarray, fmt: str, out: BinaryIO) -> None:
    """The references of a screen at positions `rows` (already sorted by identity): `mash` gives
    `mash screen` lines (identity, shared/total, median multiplicity, p-value, name), tsv and csv a
    header and one row per reference."""
    names = result.names
    text = _Decimal()
    picked = [
        (names[int(result.reference[i])], text.one(result.identity[i]), int(result.shared[i]),
         int(result.total[i]), int(result.median_multiplicity[i]), text.one(result.pvalue[i]))
        for i in rows.tolist()]
    if fmt == "mash":
        _write_lines(out, (f"{ident}\t{sh}/{tot}\t{med}\t{pv}\t{name}\n"
                           for name, ident, sh, tot, med, pv in picked))
        return
    dialect = "excel-tab" if fmt == "tsv" else "excel"
    _write_table(out, dialect, SCREEN_COLUMNS,
                 ([ident, sh, tot, med, pv, name] for name, ident, sh, tot, med, pv in picked))


def _write_table(out: BinaryIO, dialect: str, header: Sequence[str], rows: Iterable[Sequence[Any]]) -> None:
    buffer = io.StringIO()
    writer = csv.writer(buffer, dialect=dialect, lineterminator="\n")
    writer.writerow(header)
    for count, row in enumerate(rows, start=1):
        writer.writerow(row)
        if count % 4096 == 0:
            out.write(utf8(buffer.getvalue()))
            buffer.seek(0)
            buffer.truncate()
    out.write(utf8(buffer.getvalue()))


def parquet_available() -> bool:
    import importlib.util

    return importlib.util.find_spec("pyarrow") is not None


PARQUET_MISSING = "--format parquet needs pyarrow, which is not installed: pip install pyarrow"


def _write_parquet(pairs: ks.Pairs, out: BinaryIO) -> None:
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise CliError(PARQUET_MISSING) from None
    pq.write_table(pairs.to_arrow(), out)
