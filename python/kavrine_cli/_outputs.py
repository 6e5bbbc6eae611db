"""Matrix formats and safe output: every file is written whole to a temporary file, then renamed."""

from __future__ import annotations

import csv
import io
import json
import os
import struct
import sys
import tempfile
from array import array
from typing import Callable, Iterator, Sequence

from ._errors import CliError

FORMATS = ("tsv", "phylip", "csv", "json", "npy")


class Matrix:
    """A labelled symmetric distance matrix held as its strict upper triangle, row by row."""

    def __init__(self, labels: Sequence[str], condensed: Sequence[float], json_text: str) -> None:
        n = len(labels)
        if len(condensed) != n * (n - 1) // 2:
            raise ValueError("condensed data does not fit the labels")
        self.labels = list(labels)
        self.condensed = list(condensed)
        self.json_text = json_text

    @classmethod
    def from_module(cls, result: object, labels: Sequence[str] | None = None) -> Matrix:
        """From a kavrine.DistanceMatrix, optionally with other labels for its rows."""
        text = result.to_json()  # type: ignore[attr-defined]
        doc = json.loads(text)
        data = [float("nan") if v is None else float(v) for v in doc["matrix"]["data"]]
        if labels is None:
            return cls(doc["labels"], data, text)
        # Swap the labels array of the module's text for ours; the numbers stay as written.
        # The matrix member comes last and holds no string, so its key is found from the end.
        tail = text[text.rindex(',"matrix":{"n":'):]
        head = json.dumps(list(labels), ensure_ascii=False, separators=(",", ":"))
        return cls(labels, data, '{"labels":' + head + tail)

    @property
    def n(self) -> int:
        return len(self.labels)

    def rows(self) -> Iterator[list[float]]:
        """The full matrix, one row at a time: zero diagonal, lower triangle mirrored."""
        n = self.n
        columns: list[list[float]] = [[] for _ in range(n)]  # columns[i]: d(0..i-1, i)
        offset = 0
        for i in range(n):
            upper = self.condensed[offset:offset + n - i - 1]
            offset += n - i - 1
            row = columns[i] + [0.0] + upper
            for j, value in enumerate(upper, start=i + 1):
                columns[j].append(value)
            columns[i] = []
            yield row


def _number(value: float) -> str:
    return repr(float(value))


def _delimited(matrix: Matrix, dialect: str) -> bytes:
    out = io.StringIO()
    writer = csv.writer(out, dialect=dialect, lineterminator="\n")
    writer.writerow([""] + matrix.labels)
    for label, row in zip(matrix.labels, matrix.rows()):
        writer.writerow([label] + [_number(v) for v in row])
    return _utf8(out.getvalue())


def format_tsv(matrix: Matrix) -> bytes:
    """Square matrix, tab-separated, labels in the first row and column."""
    return _delimited(matrix, "excel-tab")


def format_csv(matrix: Matrix) -> bytes:
    """Square matrix, comma-separated (RFC 4180 quoting), labels in the first row and column."""
    return _delimited(matrix, "excel")


def format_phylip(matrix: Matrix) -> bytes:
    """Lower triangle as `mash triangle` writes it: a tab and n, then each label followed by its
    distances to the rows above it, tab-separated."""
    for label in matrix.labels:
        if any(ch in label for ch in "\t\n\r"):
            raise CliError(f"label {label!r} holds a tab or a line break, which PHYLIP cannot hold")
    lines = [f"\t{matrix.n}"]
    for label, row in zip(matrix.labels, matrix.rows()):
        i = len(lines) - 1
        lines.append("\t".join([label] + [_number(v) for v in row[:i]]))
    return _utf8("\n".join(lines) + "\n")


def format_json(matrix: Matrix) -> bytes:
    """The module's JSON document: labels, then n and the upper triangle row by row."""
    return _utf8(matrix.json_text + "\n")


def npy_header(shape: Sequence[int]) -> bytes:
    """Header of a version 1.0 .npy file holding little-endian float64 in C order."""
    dims = f"({shape[0]},)" if len(shape) == 1 else "(" + ", ".join(str(d) for d in shape) + ")"
    text = "{'descr': '<f8', 'fortran_order': False, 'shape': " + dims + ", }"
    prefix = 10  # magic (6), version (2), header length (2)
    padding = -(prefix + len(text) + 1) % 64
    text += " " * padding + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode("latin-1")


def format_npy(matrix: Matrix) -> bytes:
    """The full n×n matrix as a NumPy .npy file (float64, little-endian); labels are not kept."""
    values = array("d")
    for row in matrix.rows():
        values.extend(row)
    if sys.byteorder == "big":
        values.byteswap()
    return npy_header((matrix.n, matrix.n)) + values.tobytes()


FORMATTERS: dict[str, Callable[[Matrix], bytes]] = {
    "tsv": format_tsv,
    "phylip": format_phylip,
    "csv": format_csv,
    "json": format_json,
    "npy": format_npy,
}


def _utf8(text: str) -> bytes:
    # Labels that came from undecodable file names keep their original bytes.
    return text.encode("utf-8", "surrogateescape")


def _new_file_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomically(path: str, write: Callable[[str], None]) -> None:
    """Calls write(temporary_path) for a temporary file beside `path`, then renames it to `path`.

    A failure (or an interruption) removes the temporary file, so `path` is either untouched or
    complete."""
    directory = os.path.dirname(path) or "."
    base = os.path.basename(path)
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{base}.", suffix=".partial", dir=directory)
    except OSError as exc:
        raise CliError(f"{path}: cannot write: {exc.strerror or exc}") from None
    os.close(fd)
    try:
        try:
            mode = os.stat(path).st_mode & 0o7777
        except OSError:
            mode = _new_file_mode()
        write(temporary)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException as exc:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(exc, OSError):
            raise CliError(f"{path}: cannot write: {exc.strerror or exc}") from None
        raise


def write_bytes_atomically(path: str, payload: bytes) -> None:
    def write(temporary: str) -> None:
        with open(temporary, "wb") as handle:
            handle.write(payload)
            handle.flush()
            os.fsync(handle.fileno())

    write_atomically(path, write)


def emit(payload: bytes, path: str | None, binary: bool = False) -> None:
    """Writes the whole payload to `path`, or to standard output when `path` is None or '-'."""
    if path is not None and path != "-":
        write_bytes_atomically(path, payload)
        return
    stream = sys.stdout
    if binary and stream.isatty():
        raise CliError("refusing to write binary .npy data to a terminal; use -o FILE")
    buffer = getattr(stream, "buffer", None)
    if buffer is not None:
        stream.flush()
        buffer.write(payload)
        buffer.flush()
    else:
        stream.write(payload.decode("utf-8", "surrogateescape"))
        stream.flush()
