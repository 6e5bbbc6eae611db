"""Inputs of `sketch`: paths, bytes and binary file objects, plain or compressed.

Compression is recognised by the first bytes of the data, never by the file name: gzip (also
multi-member and bgzip), bzip2 and xz with the standard library's decompressors, zstd where the
optional `zstandard` package is installed. Where the `isal` package is installed (by default on
x86-64 and ARM64), gzip is inflated by ISA-L (same bytes, 2-3x faster than zlib), elsewhere by
zlib. Decompressed text is produced in pieces of at most `PIECE` bytes, so a file of any size (or a
decompression bomb) costs bounded memory.
"""
from __future__ import annotations

import bz2
import errno
import io
import lzma
import os
import select
import stat
import threading
import zlib
from dataclasses import dataclass
from typing import Any, BinaryIO, Callable, Iterator, List, Optional, Sequence, Tuple, Type, Union, cast

from . import _native
from ._errors import Cancelled, FileError, InputError, ParameterError, ParameterTypeError

_isal_zlib: Any
try:
    from isal import isal_zlib as _isal_zlib
except ImportError:  # the standard library's zlib serves
    _isal_zlib = None

PIECE = 4 << 20  # bytes of decompressed text handed to the sketcher at a time

_GZIP = b"\x1f\x8b"
_BZIP2 = b"BZh"
_XZ = b"\xfd7zXZ\x00"
_ZSTD = b"\x28\xb5\x2f\xfd"

_COMPRESSION_SUFFIXES = (".gz", ".bgz", ".bgzf", ".bz2", ".xz", ".zst", ".zstd")
_SEQUENCE_SUFFIXES = (".fasta", ".fa", ".fna", ".ffn", ".faa", ".frn", ".fas", ".fsa", ".seq",
                      ".fastq", ".fq", ".txt")

Input = Union[str, "os.PathLike[str]", bytes, BinaryIO]


def display_name(path: str) -> str:
    """The file name without its directory, compression and FASTA/FASTQ suffixes."""
    name = os.path.basename(path)
    lower = name.lower()
    for suffix in _COMPRESSION_SUFFIXES:
        if lower.endswith(suffix) and len(name) > len(suffix):
            name, lower = name[: -len(suffix)], lower[: -len(suffix)]
            break
    for suffix in _SEQUENCE_SUFFIXES:
        if lower.endswith(suffix) and len(name) > len(suffix):
            name = name[: -len(suffix)]
            break
    return name


def compression_of(head: bytes) -> Optional[str]:
    """The compression format whose magic number starts `head`, or None for plain text."""
    if head.startswith(_GZIP):
        return "gzip"
    if head.startswith(_BZIP2):
        return "bzip2"
    if head.startswith(_XZ):
        return "xz"
    if head.startswith(_ZSTD):
        return "zstd"
    return None


@dataclass
class Source:
    """One input as the sketcher sees it."""

    index: int
    name: str          # the name its sketch gets (file name, or a placeholder)
    label: str         # how errors and warnings refer to it (the path as given)
    kind: str          # "path" (a regular file), "stream" (any other file: a FIFO, a device,
                       # /dev/stdin; opened once, read once), "bytes" or "file"
    obj: Any
    compression: Optional[str] = None
    size: Optional[int] = None  # bytes of text, when known without decompressing

    def open_binary(self) -> BinaryIO:
        return open(self.obj, "rb")

    def close(self) -> None:
        """Closes what this package opened for a stream source (read or not)."""
        if self.kind == "stream":
            self.obj.close()


def sources(inputs: Union[Input, Sequence[Input]], folders: bool = True) -> List[Source]:
    """The inputs as a list of sources, in order, a folder (when `folders`) as its FASTA/FASTQ
    files (`sequence_files`); TypeError for anything else."""
    if isinstance(inputs, (str, bytes, os.PathLike)) or hasattr(inputs, "read"):
        items: List[Any] = [inputs]
    elif isinstance(inputs, (list, tuple)):
        items = list(inputs)
    else:
        raise ParameterTypeError(
            "inputs must be a path, bytes, a binary file object or a list of these, not "
            f"{type(inputs).__name__}")
    out: List[Source] = []
    try:
        _add_sources(items, out, folders)
    except BaseException:
        for src in out:
            src.close()
        raise
    return out


def _add_sources(items: List[Any], out: List[Source], folders: bool) -> None:
    for i, item in enumerate(items):
        if isinstance(item, (str, os.PathLike)):
            path = os.fsdecode(os.fspath(item))
            if folders and os.path.isdir(path):
                out.extend(_path_source(len(out), file) for file in sequence_files(path))
            else:
                out.append(_path_source(len(out), path))
        elif isinstance(item, (bytes, bytearray, memoryview)):
            data = bytes(item)
            compression = compression_of(data[:6])
            out.append(Source(len(out), f"bytes{i}", f"input {i} (bytes)", "bytes", data,
                              compression, None if compression else len(data)))
        elif hasattr(item, "read"):
            name = getattr(item, "name", None)
            label = name if isinstance(name, str) else f"input {i} (file object)"
            shown = display_name(name) if isinstance(name, str) else f"stream{i}"
            out.append(Source(len(out), shown, label, "file", item))
        else:
            raise ParameterTypeError(
                f"input {i}: expected a path, bytes or a binary file object, not {type(item).__name__}")


# How much of a file `sequence_files` reads to see how its text starts: the first piece of text
# (decompressed), from at most this many bytes of the file.
_SNIFF_TEXT = 4096
_SNIFF_FILE = 1 << 20


def sequence_files(folder: Union[str, "os.PathLike[str]"]) -> List[str]:
    """The FASTA and FASTQ files of `folder`, sorted by name, each as `folder` joined with its
    name: the files (or links to files) whose text, decompressed as `sketch` reads it, starts
    with '>' or '@' after any white space. Names starting with '.' (hidden files), subfolders
    and anything but a regular file are passed over, and so are files that start otherwise
    (saved collections, signatures, notes, empty files); a compressed file whose start cannot be
    decompressed (corrupt, or zstd without the `zstandard` package) is listed, so that reading
    it reports why. The content decides, never the file name. FileError when the folder or a
    file cannot be read, or when no file of it is FASTA or FASTQ (an IsADirectoryError: a folder
    where sequences were expected)."""
    path = os.fsdecode(os.fspath(folder))
    try:
        names = sorted(os.listdir(path))
    except OSError as e:
        raise FileError.of(e) from None
    found = []
    for name in names:
        file = os.path.join(path, name)
        try:
            if name.startswith(".") or not stat.S_ISREG(os.stat(file).st_mode):
                continue
            start = _text_start(file)
        except OSError as e:
            raise FileError.of(e) from None
        if start is None or start.lstrip()[:1] in (b">", b"@"):
            found.append(file)
    if not found:
        raise FileError(errno.EISDIR, "Is a directory without FASTA or FASTQ files (told by "
                        "their content: text starting with '>' or '@')", path)
    return found


def _text_start(path: str) -> Optional[bytes]:
    """The first bytes of the text of a regular file, decompressed (at most _SNIFF_TEXT of them,
    from at most _SNIFF_FILE bytes of the file); None when its start cannot be decompressed."""
    with open(path, "rb") as f:
        head = f.read(_SNIFF_TEXT)
        compression = compression_of(head)
        if compression is None:
            return head
        rest = f.read(_SNIFF_FILE - len(head))
    data = head + rest
    if compression == "zstd":
        try:
            import zstandard
        except ImportError:
            return None
        try:
            return zstandard.ZstdDecompressor().stream_reader(io.BytesIO(data)).read(_SNIFF_TEXT)
        except zstandard.ZstdError:
            return None
    decoder = _new_decoder(compression)
    try:
        for at in range(0, len(data), _SNIFF_TEXT):
            # No output yet means every byte given so far was taken: the next piece follows on.
            out = decoder.decompress(data[at:at + _SNIFF_TEXT], _SNIFF_TEXT)
            if out.strip():
                return bytes(out)
    except _ERRORS:
        return None
    return b"" if decoder.eof else None  # empty text, or not decompressed that far


def _path_source(index: int, path: str) -> Source:
    # Opening here reports a missing file, a directory or a permission problem before any work.
    # Anything but a regular file (a FIFO, /dev/stdin, a process substitution) is opened once and
    # read once, as a stream: a second open could block for ever or see other data, and its size
    # says nothing about its length.
    try:
        f = open(path, "rb", buffering=0)
    except OSError as e:
        raise FileError.of(e) from None
    keep_open = False
    try:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            keep_open = True
            return Source(index, display_name(path), path, "stream", f)
        head = f.read(6)
        size = os.fstat(f.fileno()).st_size
    finally:
        if not keep_open:
            f.close()
    compression = compression_of(head)
    return Source(index, display_name(path), path, "path", path, compression,
                  None if compression else size)


class _PolledStream(io.RawIOBase):
    """Reads a pipe, FIFO or device through short waits for data, so that a job waiting on a
    writer that never comes notices `stop` (set when the call is cancelled, for instance by
    Ctrl-C) and ends instead of blocking its thread for ever."""

    def __init__(self, raw: Any, stop: threading.Event) -> None:
        self._raw = raw
        self._stop = stop

    def readable(self) -> bool:
        return True

    def read(self, n: int = -1) -> bytes:
        fd = self._raw.fileno()
        poller = select.poll()
        poller.register(fd, select.POLLIN | select.POLLPRI)
        while not poller.poll(50):
            if self._stop.is_set():
                raise Cancelled()
        return os.read(fd, n if n >= 0 else PIECE)


def _read_pieces(read: Callable[[int], bytes]) -> Iterator[bytes]:
    while True:
        block = read(PIECE)
        if not isinstance(block, bytes):
            raise ParameterTypeError("a file object for sketching must be opened in binary mode ('rb')")
        if not block:
            return
        yield block


_MAGIC = {"gzip": _GZIP, "bzip2": _BZIP2, "xz": _XZ}

# The gzip inflater: a module with zlib's decompressobj interface (unconsumed_tail, unused_data, eof).
_inflate: Any = _isal_zlib if _isal_zlib is not None else zlib
_ERRORS: Tuple[Type[BaseException], ...] = (zlib.error, OSError, lzma.LZMAError, EOFError) + (
    (_isal_zlib.error,) if _isal_zlib is not None else ())


def _new_decoder(compression: str) -> Any:
    if compression == "gzip":
        return _inflate.decompressobj(31)
    if compression == "bzip2":
        return bz2.BZ2Decompressor()
    return lzma.LZMADecompressor(format=lzma.FORMAT_XZ)


def _decode_step(decoder: Any, compression: str, data: bytes) -> Iterator[bytes]:
    """All output of `data` in pieces of at most PIECE bytes."""
    if compression == "gzip":
        while True:
            out = decoder.decompress(data, PIECE)
            data = decoder.unconsumed_tail
            if out:
                yield out
            # A full piece may leave output pending even when all input was taken.
            if decoder.eof or (not data and len(out) < PIECE):
                return
    else:
        out = decoder.decompress(data, PIECE)
        if out:
            yield out
        while not decoder.eof and not decoder.needs_input:
            out = decoder.decompress(b"", PIECE)
            if out:
                yield out


def _decompressed(blocks: Iterator[bytes], compression: str, label: str) -> Iterator[bytes]:
    """Decompressed pieces of at most PIECE bytes from compressed blocks. Concatenated members or
    streams (bgzip and pigz write many) are read one after another; zero padding after the last
    one is ignored."""
    magic = _MAGIC[compression]
    decoder = _new_decoder(compression)
    finished = False
    carry = b""
    try:
        for block in blocks:
            data = carry + block
            carry = b""
            while data:
                if finished:
                    if len(data) < len(magic) and magic.startswith(data):
                        carry = data  # decide once more bytes are here
                        break
                    if data.startswith(magic):
                        decoder, finished = _new_decoder(compression), False
                    elif data.strip(b"\0") == b"":
                        break
                    else:
                        raise InputError(
                            f"{label}: unexpected data after the end of the {compression} stream")
                yield from _decode_step(decoder, compression, data)
                data = b""
                if decoder.eof:
                    finished = True
                    data = decoder.unused_data
        if not finished or carry:
            raise InputError(f"{label}: the {compression} data ends early (truncated file?)")
    except _ERRORS as e:
        raise InputError(f"{label}: corrupt {compression} data ({e})") from None


def _zstd_pieces(raw: BinaryIO, label: str) -> Iterator[bytes]:
    try:
        import zstandard
    except ImportError:
        raise InputError(f"{label}: zstd-compressed; install the optional 'zstandard' package "
                         "to read it") from None
    reader = zstandard.ZstdDecompressor().stream_reader(raw, read_across_frames=True)
    try:
        yield from _read_pieces(reader.read)
    except zstandard.ZstdError as e:
        raise InputError(f"{label}: corrupt zstd data ({e})") from None


def text_pieces(source: Source, stop: Optional[threading.Event] = None) -> Iterator[bytes]:
    """The decompressed text of a source, in pieces of at most PIECE bytes. A stream source is
    read through short waits that end with `Cancelled` once `stop` is set."""
    if source.kind == "bytes":
        raw: BinaryIO = io.BytesIO(source.obj)
    elif source.kind == "path":
        try:
            raw = open(source.obj, "rb")
        except OSError as e:
            raise FileError.of(e) from None
    elif source.kind == "stream":
        raw = cast(BinaryIO, _PolledStream(source.obj, stop or threading.Event()))
    else:
        raw = source.obj
    try:
        blocks = _read_pieces(raw.read)
        if source.kind in ("file", "stream"):
            first = next(blocks, b"")
            source.compression = compression_of(first[:6])
            blocks = _chain(first, blocks)
            if source.compression == "zstd":
                raw = _Prefixed(first, raw)  # type: ignore[assignment]
        if source.compression is None:
            yield from blocks
        elif source.compression == "zstd":
            if source.kind not in ("file", "stream"):
                raw.seek(0)
            yield from _zstd_pieces(raw, source.label)
        else:
            yield from _decompressed(blocks, source.compression, source.label)
    finally:
        if source.kind == "path":
            raw.close()
        source.close()


class _Prefixed(io.RawIOBase):
    """A binary stream: `first`, then the rest of `rest`."""

    def __init__(self, first: bytes, rest: BinaryIO) -> None:
        self._first = first
        self._rest = rest

    def readable(self) -> bool:
        return True

    def read(self, n: int = -1) -> bytes:
        if self._first:
            out, self._first = self._first[:n] if n >= 0 else self._first, \
                self._first[n:] if n >= 0 else b""
            return out
        return self._rest.read(n)


def _chain(first: bytes, rest: Iterator[bytes]) -> Iterator[bytes]:
    if first:
        yield first
    yield from rest


def read_fasta(source: Input, limit: int = 0) -> List[Tuple[str, bytes]]:
    """The (id, sequence) records of one FASTA input as the `kavrine` module's reader sees them:
    ids up to the first white space, sequence lines joined with white space dropped, upper-cased,
    in input order; the first `limit` records only when limit > 0.

    source: a path, bytes or a binary file object, plain or compressed (recognised by content, as
    `sketch` reads it); a path that is not a regular file is read once, as a stream.

    Raises FileError (an OSError) for an unreadable input and InputError (a ValueError) naming
    the input for corrupt compressed data or text the reader refuses (a line that is not UTF-8).
    """
    if isinstance(limit, bool) or not isinstance(limit, int) or limit < 0:
        raise ParameterError(f"limit must be an int >= 0, got {limit!r}")
    (src,) = sources([source], folders=False)
    if src.compression is None and src.kind in ("path", "bytes"):
        text: Any = src.obj  # the core reads the file, or the bytes, itself
    else:
        text = b"".join(text_pieces(src))
    try:
        records: List[Tuple[str, bytes]] = _native.read_fasta(text, min(limit, (1 << 64) - 1))
    except InputError as e:
        raise InputError(f"{src.label}: {e}") from None
    return records
