"""Reading sequence inputs: plain, gzip, bzip2 and xz files or standard input, FASTA records."""

from __future__ import annotations

import bz2
import gzip
import lzma
import os
import re
import sys
import zlib
from typing import BinaryIO, Sequence

from ._errors import CliError

STDIN = "-"

# Compression is recognised by its leading bytes, not by the file name, so pipes and misnamed
# files work too.
_MAGIC = (
    (b"\x1f\x8b", "gzip"),
    (b"BZh", "bzip2"),
    (b"\xfd7zXZ\x00", "xz"),
)

# The Unicode White_Space characters other than ASCII ones, UTF-8 encoded. A line whose text,
# after such characters, begins with '>' is a header line, as the module's FASTA reader has it.
_MULTIBYTE_SPACES = tuple(
    ch.encode("utf-8")
    for ch in "\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
    "\u200a\u2028\u2029\u202f\u205f\u3000"
)
_SPACE_TEXT = "\t\n\x0b\x0c\r " + "".join(s.decode("utf-8") for s in _MULTIBYTE_SPACES)
# Bytes dropped from inside a sequence line (the module drops these five; a vertical tab or a
# multi-byte space is only trimmed from the ends of a line).
_ASCII_SPACES = b" \t\n\r\x0c"
_LETTERS = re.compile(r"[A-Za-z]+\Z")


def display_name(name: str) -> str:
    return "standard input" if name == STDIN else name


def _decompress(raw: bytes, name: str) -> bytes:
    for magic, kind in _MAGIC:
        if raw.startswith(magic):
            break
    else:
        return raw
    try:
        if kind == "gzip":
            return gzip.decompress(raw)
        if kind == "bzip2":
            return bz2.decompress(raw)
        return lzma.decompress(raw)
    except (OSError, EOFError, ValueError, zlib.error, lzma.LZMAError) as exc:
        raise CliError(f"{display_name(name)}: corrupt {kind} data ({exc})") from None


def read_bytes(name: str, stdin: BinaryIO | None = None) -> bytes:
    """The decompressed bytes of one input: a path, or '-' for standard input."""
    try:
        if name == STDIN:
            stream = stdin if stdin is not None else sys.stdin.buffer
            raw = stream.read()
        else:
            with open(name, "rb") as handle:
                raw = handle.read()
    except OSError as exc:
        reason = exc.strerror or str(exc)
        raise CliError(f"{display_name(name)}: cannot read: {reason}") from None
    return _decompress(raw, name)


def check_utf8(data: bytes, name: str) -> None:
    """Refuses text that is not UTF-8, naming the first bad line (the module reads UTF-8 only)."""
    if data.isascii():
        return
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as exc:
        line = data.count(b"\n", 0, exc.start) + 1
        raise CliError(f"{display_name(name)}: line {line} is not UTF-8 text") from None


def _is_header_at(data: bytes, gt: int) -> bool:
    """Whether the '>' at `gt` starts its line once leading white space is skipped."""
    i = gt
    while True:
        if i == 0 or data[i - 1] == 0x0A:
            return True
        c = data[i - 1]
        if c in (0x09, 0x0B, 0x0C, 0x0D, 0x20):
            i -= 1
            continue
        if c < 0x80:
            return False
        for space in _MULTIBYTE_SPACES:
            if data.endswith(space, 0, i):
                i -= len(space)
                break
        else:
            return False


def header_lines(data: bytes) -> list[tuple[int, int]]:
    """(start, end) of every header line, `end` just past its line feed (or the end of data)."""
    found: list[tuple[int, int]] = []
    pos = 0
    while True:
        gt = data.find(b">", pos)
        if gt < 0:
            return found
        line_end = data.find(b"\n", gt)
        line_end = len(data) if line_end < 0 else line_end + 1
        if _is_header_at(data, gt):
            start = data.rfind(b"\n", 0, gt) + 1
            found.append((start, line_end))
            pos = line_end
        else:
            pos = gt + 1


def record_id(data: bytes, header: tuple[int, int]) -> str:
    """The id of a record: its header text after '>' up to the first ASCII white space."""
    text = data[header[0]:header[1]].decode("utf-8", "replace").strip(_SPACE_TEXT)[1:]
    for i, ch in enumerate(text):
        if ch in " \t\n\x0c\r":
            return text[:i]
    return text.strip(_SPACE_TEXT)


def clean_sequence(lines: bytes) -> bytes:
    """Sequence bytes of a run of sequence lines: lines trimmed, ASCII spaces dropped, upper case."""
    if lines.isascii() and b"\x0b" not in lines:
        return lines.translate(None, _ASCII_SPACES).upper()
    out = []
    for line in lines.split(b"\n"):
        text = line.decode("utf-8", "surrogateescape").strip(_SPACE_TEXT)
        out.append(text.encode("utf-8", "surrogateescape").translate(None, _ASCII_SPACES))
    return b"".join(out).upper()


class FastaFile:
    """One input file: its bytes and where its records are."""

    def __init__(self, name: str, data: bytes) -> None:
        self.name = name
        self.data = data
        self.headers = header_lines(data)

    @property
    def records(self) -> int:
        return len(self.headers)

    def require_records(self) -> None:
        if not self.headers:
            raise CliError(f"{display_name(self.name)}: no FASTA record (no line starting with '>')")

    def sequence_runs(self) -> list[bytes]:
        """The raw sequence lines of each record, in order."""
        runs = []
        for r, (_, end) in enumerate(self.headers):
            stop = self.headers[r + 1][0] if r + 1 < len(self.headers) else len(self.data)
            runs.append(self.data[end:stop])
        return runs

    def joined_lines(self) -> bytes:
        """All records' sequence lines with a line holding one N between records, so that the
        module's reader sees one sequence in which no k-mer spans two records."""
        runs = self.sequence_runs()
        for r in range(len(runs) - 1):
            if not runs[r].endswith(b"\n"):
                runs[r] += b"\n"
        return b"N\n".join(runs)

    def joined_sequence(self) -> bytes:
        """All records' cleaned sequences joined by a single N."""
        return b"N".join(clean_sequence(run) for run in self.sequence_runs())

    def from_first_record(self) -> bytes:
        """This file's text from its first header line on (earlier lines belong to no record)."""
        text = self.data[self.headers[0][0]:]
        return text if text.endswith(b"\n") else text + b"\n"


def load_fasta(name: str, stdin: BinaryIO | None = None) -> FastaFile:
    data = read_bytes(name, stdin)
    check_utf8(data, name)
    fasta = FastaFile(name, data)
    fasta.require_records()
    return fasta


def check_stdin_once(names: Sequence[str]) -> None:
    if sum(1 for name in names if name == STDIN) > 1:
        raise CliError("'-' (standard input) can be given only once")


def sequence_argument(value: str, role: str, stdin: BinaryIO | None = None) -> tuple[str, bytes]:
    """(name, sequence) from a FASTA file (its first record) or a literal sequence of letters.

    A value that names an existing file (or '-') is read as a file; otherwise a value made of
    letters only is the sequence itself."""
    if value == STDIN or os.path.exists(value):
        fasta = load_fasta(value, stdin)
        seq = clean_sequence(fasta.sequence_runs()[0])
        name = record_id(fasta.data, fasta.headers[0]) or role
        if not seq:
            raise CliError(f"{display_name(value)}: the first record has an empty sequence")
        return name, seq
    if _LETTERS.match(value):
        return role, value.encode("ascii").upper()
    raise CliError(f"{role.upper()} {value!r}: no such file, and not a sequence of letters")
