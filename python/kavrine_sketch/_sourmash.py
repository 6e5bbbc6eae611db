"""sourmash signatures as a collection (hash "murmur3", seed 42, as sourmash computes them), and a
collection of murmur3 sketches as sourmash signatures (`signatures_bytes`, what
`Collection.save(path, format="sig")` writes: JSON, .sig.gz or a sourmash zip).

A signature file is JSON (one signature, or an array of them, each holding its sketches under
"signatures"), that JSON gzip-compressed, or a zip of such files. Every way a file can be wrong
ends in one ValueError naming the file (and the zip member) and the problem, and reading is bounded
whatever the file holds:

- Unpacking: the inflated text of every gzip layer and zip member, together with the hashes read
  from it, may take at most the larger of 64 MiB and 100 times the file's size (see
  `_UNPACKED_FLOOR`). Inflation goes piece by piece, so a decompression bomb is refused once it has
  produced that much; no size declared inside a zip is trusted.
- Parsing: the JSON is read in place by a reader that keeps only what a collection needs (names,
  k-mer sizes, seeds, sizes, hashes as 8-byte integers) and passes over everything else without
  building it, one byte of stack per level of nesting: no recursion, and no Python object per
  value of a large array.
"""
from __future__ import annotations

import codecs
import csv
import gzip
import hashlib
import io
import json
import os
import re
import zipfile
import zlib
from array import array
from collections import deque
from typing import Any, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple, Union

import numpy as np

from ._collection import Collection
from ._params import MAX_SKETCH_SIZE, check_int
from ._errors import FileError, InputError, ParameterError, ParameterTypeError

# What a file may unpack to: its inflated text (every gzip layer and zip member together) plus 8
# bytes for every hash and 64 for every sketch read from it, at most the larger of these two. Real
# signature files stay far below: their hashes are random 64-bit numbers written in about 20
# digits, which deflate only 2 to 2.5 times (measured on `sourmash sketch dna` output, num and
# scaled sketches, with and without abundances, .sig.gz and .zip alike), and the most compressible
# real files, singleton signatures of short reads holding no hash and only repeated metadata,
# deflate 57 times. DEFLATE reaches 1032 times, so a bomb stops after 100 times its own size: a
# 1 MB file that would inflate to 1 GB is refused at 100 MB. The floor lets a small file unpack to
# 64 MiB whatever its ratio (about 3 million hashes as text).
_UNPACKED_FLOOR = 64 << 20
_UNPACKED_RATIO = 100
_SKETCH_COST = 64

# Bytes inflated per step, and the largest piece of an array of integers converted at once (its
# items are Python objects for a moment: up to 22 times the piece for items of one digit).
_PIECE = 1 << 20
_LIST_PIECE = 1 << 18

_GZIP_MAGIC = b"\x1f\x8b"
_ZIP_MAGIC = b"PK"
# The signature members of a zip: sourmash names a second member of the same md5sum with "_0",
# "_1", ... after its suffix (signatures/MD5.sig.gz_0).
_MEMBER_NAME = re.compile(r"\.(?:sig|json)(?:\.gz)?(?:_[0-9]+)?\Z")

_WS = re.compile(rb"[ \t\n\r]*")
_ZEROS = re.compile(rb"\x00*")
_NUMBER = re.compile(rb"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")
_PLAIN_STRING = re.compile(rb'"([^"\\\x00-\x1f]*)"')  # no escape: the usual case
_PLAIN_KEY = re.compile(rb'[ \t\n\r]*"([^"\\\x00-\x1f]*)"[ \t\n\r]*:')
_PLAIN_SCALAR = re.compile(rb'[ \t\n\r]*(?:"[^"\\\x00-\x1f]*"|true|false|null'
                           rb'|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)')
_MEMBER_END = re.compile(rb"[ \t\n\r]*[,}]")
_ITEM_END = re.compile(rb"[ \t\n\r]*[,\]]")
# Arrays of integers are checked with bytes methods and int(), not with a regular expression that
# repeats a group: that keeps memory for every repetition (over 100 bytes) and is slow.
_UNSIGNED_LIST_BYTES = b"0123456789, \t\n\r"
_SIGNED_LIST_BYTES = _UNSIGNED_LIST_BYTES + b"-"
_SEPARATORS_AS_COMMAS = bytes.maketrans(b" \t\n\r-", b",,,,,")

_LBRACE, _RBRACE, _LBRACKET, _RBRACKET = b"{}[]"
_QUOTE, _COMMA, _COLON, _BACKSLASH = b'",:\\'
_LITERALS = {b"t"[0]: b"true", b"f"[0]: b"false", b"n"[0]: b"null"}
_KINDS = {_LBRACE: "an object", _LBRACKET: "an array", _QUOTE: "a string", b"t"[0]: "a boolean",
          b"f"[0]: "a boolean", b"n"[0]: "null", -1: "nothing"}
_NUMBER_START = frozenset(b"-0123456789")

Text = Union[bytes, bytearray]
_U32 = (1 << 32) - 1
_U64 = (1 << 64) - 1


class _Budget:
    """The bytes a file may unpack to, charged as its content is inflated and read."""

    def __init__(self, packed: int) -> None:
        self.packed = packed
        self.limit = max(_UNPACKED_FLOOR, _UNPACKED_RATIO * packed)
        self.used = 0

    def take(self, n: int, label: str) -> None:
        self.used += n
        if self.used > self.limit:
            raise InputError(
                f"{label}: unpacks to more than {self.limit} bytes (the larger of "
                f"{_UNPACKED_FLOOR >> 20} MiB and {_UNPACKED_RATIO} times the file's "
                f"{self.packed} bytes); a real signature file is far smaller, so this is "
                "refused as a decompression bomb")


# ---------------------------------------------------------------------------------------------
# Unpacking: the JSON texts of a file


def _texts(data: Text, label: str, budget: _Budget) -> Iterator[Tuple[str, Text]]:
    """(label, JSON text) for the file itself or for each signature member of a zip."""
    if data[:2] == _ZIP_MAGIC:
        yield from _zip_texts(data, label, budget)
    else:
        yield label, _unpacked(data, label, budget)


def _unpacked(data: Text, label: str, budget: _Budget) -> Text:
    return _gunzip(data, label, budget) if data[:2] == _GZIP_MAGIC else data


def _gunzip(data: Text, label: str, budget: _Budget) -> bytearray:
    """The inflated gzip members of `data` (one or several, zero padding between them allowed,
    as gzip itself reads them), inflated piece by piece against the budget."""
    out = bytearray()
    view = memoryview(data)
    size, pos = len(data), 0
    while True:
        # The gzip wrapper: its CRC and length are checked.
        inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
        while not inflater.eof:
            if inflater.unconsumed_tail:
                chunk: Union[bytes, memoryview] = inflater.unconsumed_tail
            else:
                chunk = view[pos:pos + _PIECE]
                pos += len(chunk)
            try:
                piece = inflater.decompress(chunk, _PIECE)
            except zlib.error as e:
                raise InputError(f"{label}: corrupt gzip data ({e})") from None
            if not piece and not chunk:
                raise InputError(f"{label}: corrupt gzip data (truncated)")
            budget.take(len(piece), label)
            out += piece
        pos = _ZEROS.match(data, pos - len(inflater.unused_data)).end()  # type: ignore[union-attr]
        if pos == size:
            return out
        if data[pos:pos + 2] != _GZIP_MAGIC:
            raise InputError(f"{label}: corrupt gzip data (bytes after the compressed stream)")


# Failures of the zip reader on a damaged archive (a bad offset in the directory can make it seek
# before the start: ValueError).
_ZIP_ERRORS = (zipfile.BadZipFile, zlib.error, EOFError, OSError, RuntimeError, NotImplementedError,
               ValueError)


def _zip_texts(data: Text, label: str, budget: _Budget) -> Iterator[Tuple[str, Text]]:
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except _ZIP_ERRORS as e:
        raise InputError(f"{label}: not a readable zip file ({e})") from None
    with archive:
        for info in archive.infolist():
            if _MEMBER_NAME.search(info.filename):
                where = f"{label}:{info.filename}"
                yield where, _unpacked(_zip_member(archive, info, where, budget), where, budget)


def _zip_member(archive: zipfile.ZipFile, info: zipfile.ZipInfo, where: str,
                budget: _Budget) -> bytearray:
    """A member's bytes, read piece by piece against the budget: its declared size is not used
    (the zip reader stops there and then checks the CRC, so a false size is an error)."""
    # Stored and deflated members only (what sourmash and Python's zipfile write): the zip reader
    # inflates bzip2 and LZMA input without a bound on the output of one step.
    if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        raise InputError(f"{where}: unsupported zip compression method {info.compress_type} "
                         "(signature members are stored or deflated)")
    out = bytearray()
    try:
        member = archive.open(info)
    except _ZIP_ERRORS as e:
        raise InputError(f"{where}: unreadable zip member ({e})") from None
    with member:
        while True:
            try:
                piece = member.read(_PIECE)
            except _ZIP_ERRORS as e:
                raise InputError(f"{where}: unreadable zip member ({e})") from None
            if not piece:
                return out
            budget.take(len(piece), where)
            out += piece


# ---------------------------------------------------------------------------------------------
# Parsing: a JSON reader that builds only what it is asked for


class _Json:
    """Reads JSON text in place. `pos` is always at the next byte to read; methods that read a
    value leave it just after that value. Every failure is a ValueError naming `label`."""

    def __init__(self, text: Text, label: str, budget: _Budget) -> None:
        self.text = text
        self.label = label
        self.budget = budget
        self.pos = len(codecs.BOM_UTF8) if text[:3] == codecs.BOM_UTF8 else 0
        self._keys: Dict[bytes, str] = {}
        # The last search for "]": no "]" lies in [from, found), so a search from any position in
        # between has the same answer (-1 if none). Without it, an array opening inside another
        # before any "]" would search the same stretch again.
        self._bracket = (0, -2, -2)

    def fail(self, problem: str) -> NoReturn:
        raise InputError(f"{self.label}: {problem}")

    def invalid(self, what: str) -> NoReturn:
        line = self.text.count(b"\n", 0, self.pos) + 1
        column = self.pos - self.text.rfind(b"\n", 0, self.pos)
        self.fail(f"not a sourmash signature file (invalid JSON: {what} at line {line}, "
                  f"column {column})")

    def peek(self) -> int:
        """The next byte that is not white space (-1 at the end), moving past the white space."""
        text, pos = self.text, self.pos
        if pos < len(text) and text[pos] > 0x20:  # not white space: the usual case
            return text[pos]
        self.pos = pos = _WS.match(text, pos).end()  # type: ignore[union-attr]
        return text[pos] if pos < len(text) else -1

    def kind(self) -> str:
        """What the next value is, for messages."""
        c = self.peek()
        return "a number" if c in _NUMBER_START else _KINDS.get(c, "not a JSON value")

    # -- scalars --------------------------------------------------------------------------------

    def string(self) -> str:
        m = _PLAIN_STRING.match(self.text, self.pos)
        if m is None:
            return self._escaped_string()
        self.pos = m.end()
        return self._utf8(m.group(1))

    def _utf8(self, raw: Text) -> str:
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as e:
            self.invalid(f"bad string ({e})")

    def _escaped_string(self) -> str:
        """A string with escapes (or an invalid one), through the standard decoder."""
        text, start = self.text, self.pos
        end = text.find(b'"', start + 1)
        while end >= 0:
            escape = end
            while text[escape - 1] == _BACKSLASH:  # stops at the opening quote at the latest
                escape -= 1
            if (end - escape) % 2 == 0:
                break
            end = text.find(b'"', end + 1)
        if end < 0:
            self.invalid("unterminated string")
        token = text[start:end + 1]
        try:  # escapes, control characters and UTF-8 checked by the standard decoder
            value = str(json.loads(self._utf8(token)))
            value.encode("utf-8")  # no lone surrogate ("\\ud800"): strings must be text
        except ValueError as e:  # JSONDecodeError and UnicodeEncodeError
            self.invalid(f"bad string ({e})")
        self.pos = end + 1
        return value

    def number(self) -> Tuple[bytes, bool]:
        """The number's text and whether it is an integer."""
        m = _NUMBER.match(self.text, self.pos)
        if m is None:
            self.invalid("expected a value")
        self.pos = m.end()
        return bytes(m.group()), m.group(1) is None and m.group(2) is None

    def literal(self) -> bytes:
        word = _LITERALS.get(self.peek(), b"")
        if not word or not self.text.startswith(word, self.pos):
            self.invalid("expected a value")
        self.pos += len(word)
        return word

    def scalar(self) -> None:
        c = self.peek()
        if c == _QUOTE:
            self.string()
        elif c in _NUMBER_START:
            self.number()
        else:
            self.literal()

    def integer(self, what: str, low: int, high: int) -> int:
        if self.peek() not in _NUMBER_START:
            self.fail(f"{what} must be an integer from {low} to {high}, not {self.kind()}")
        token, whole = self.number()
        # Up to 40 digits converted: enough to tell any out-of-range value, and never a long
        # conversion of a huge one.
        value = int(token) if whole and len(token) <= 40 else None
        if value is None or not low <= value <= high:
            shown = token[:40].decode() + ("..." if len(token) > 40 else "")
            self.fail(f"{what} must be an integer from {low} to {high}, not {shown}")
        return value

    def optional_string(self, what: str) -> Optional[str]:
        c = self.peek()
        if c == _QUOTE:
            return self.string()
        if c == b"n"[0] and self.literal() == b"null":
            return None
        self.fail(f"{what} must be a string, not {self.kind()}")

    # -- containers -----------------------------------------------------------------------------

    def members(self) -> Iterator[str]:
        """Over the object at `pos`: yields each key with `pos` at its value, which the caller
        reads before asking for the next key."""
        self.pos += 1
        if self.peek() == _RBRACE:
            self.pos += 1
            return
        while True:
            yield self.key()
            self._next(_MEMBER_END, "expected ',' or '}'")
            if self.text[self.pos - 1] == _RBRACE:
                return

    def items(self) -> Iterator[int]:
        """Over the array at `pos`: yields each index with `pos` at its value."""
        self.pos += 1
        if self.peek() == _RBRACKET:
            self.pos += 1
            return
        index = 0
        while True:
            self.peek()
            yield index
            index += 1
            self._next(_ITEM_END, "expected ',' or ']'")
            if self.text[self.pos - 1] == _RBRACKET:
                return

    def _next(self, separator: "re.Pattern[bytes]", expected: str) -> None:
        """Past white space and the separator or closer that must follow a value."""
        m = separator.match(self.text, self.pos)
        if m is None:
            self.peek()
            self.invalid(expected)
        self.pos = m.end()

    def key(self) -> str:
        m = _PLAIN_KEY.match(self.text, self.pos)
        if m is not None:
            self.pos = m.end()
            raw = m.group(1)
            name = self._keys.get(raw)
            if name is None:
                name = self._utf8(raw)
                if len(self._keys) < 64:  # the few keys of a signature file, repeated
                    self._keys[raw] = name
            return name
        if self.peek() != _QUOTE:
            self.invalid("expected a key")
        name = self._escaped_string()
        if self.peek() != _COLON:
            self.invalid("expected ':'")
        self.pos += 1
        return name

    def skip(self) -> None:
        """Passes over one value of any depth without building it: a stack of one byte a level."""
        m = _PLAIN_SCALAR.match(self.text, self.pos)
        if m is not None and m.group().isascii():  # the usual case: a number, a word or text
            self.pos = m.end()
            return
        closers = bytearray()
        while True:
            c = self.peek()
            if c == _LBRACKET and self._starts_number_list() and self.int_list(None, ""):
                pass
            elif c == _LBRACKET or c == _LBRACE:
                self.pos += 1
                close = _RBRACKET if c == _LBRACKET else _RBRACE
                if self.peek() == close:
                    self.pos += 1
                else:
                    closers.append(close)
                    if close == _RBRACE:
                        self.key()
                    continue
            else:
                self.scalar()
            while closers:  # after a value: close what ends here, up to the next item
                c = self.peek()
                if c == _COMMA:
                    self.pos += 1
                    if closers[-1] == _RBRACE:
                        self.key()
                    break
                if c != closers[-1]:
                    self.invalid(f"expected ',' or '{chr(closers[-1])}'")
                self.pos += 1
                closers.pop()
            else:
                return

    def _starts_number_list(self) -> bool:
        after = _WS.match(self.text, self.pos + 1).end()  # type: ignore[union-attr]
        return after < len(self.text) and self.text[after] in _NUMBER_START

    def _closing_bracket(self, start: int) -> int:
        low, high, found = self._bracket
        if low <= start <= high:
            return found
        found = self.text.find(b"]", start)
        self._bracket = (start, len(self.text) if found < 0 else found, found)
        return found

    def int_list(self, sink: Optional["array[int]"], what: str) -> bool:
        """The array of integers at `pos`. With a sink: unsigned 64-bit integers, appended to it
        (charged to the budget), anything else an error naming `what`. Without: any integers,
        and False (`pos` unchanged) for an array that is not a list of integers, which the caller
        then reads item by item.

        The array is read in pieces that end before a comma, growing from 64 bytes to 256 KiB,
        so that an array that turns out to hold something else costs no more than the stretch
        before that.
        """
        text, start = self.text, self.pos + 1
        end = self._closing_bracket(start)
        if end < 0:
            if sink is None:
                return False
            self.invalid("unterminated array")
        if _WS.match(text, start, end).end() == end:  # type: ignore[union-attr]
            self.pos = end + 1
            return True
        allowed = _UNSIGNED_LIST_BYTES if sink is not None else _SIGNED_LIST_BYTES
        a, size = start, 64
        while True:
            b = end if end - a <= size else text.rfind(b",", a, a + size)
            if b < a:  # no comma in the piece: a longer one, up to 1 MiB (no item is that long)
                if size >= _PIECE:
                    return self._not_an_int_list(sink, what, start, end, a)
                size *= 2
                continue
            piece = text[a:b]
            items = piece.split(b",")
            bad = _invalid_item(piece, items, allowed)
            if bad < 0:
                try:  # int() refuses empty items, inner white space and stray minus signs
                    if sink is None:
                        deque(map(int, items), maxlen=0)
                    else:
                        values = np.fromiter(map(int, items), dtype=np.uint64, count=len(items))
                except (ValueError, OverflowError):  # for the sink, also 2^64 to 10^20 - 1
                    bad = _first_not_in(items, _U64 if sink is not None else None)
            if bad >= 0:
                return self._not_an_int_list(sink, what, start, end, a + bad)
            if sink is not None:
                self.budget.take(8 * len(values), self.label)
                sink.frombytes(values.tobytes())
            if b == end:
                break
            a, size = b + 1, min(2 * size, _LIST_PIECE)
        self.pos = end + 1
        return True

    def _not_an_int_list(self, sink: Optional["array[int]"], what: str, start: int, end: int,
                         at: int) -> bool:
        if sink is None:
            return False
        left = max(start, self.text.rfind(b",", start, at) + 1)
        right = self.text.find(b",", at, end)
        right = end if right < 0 else right
        shown = bytes(self.text[left:min(right, left + 40)]).strip().decode("utf-8", "replace")
        self.fail(f"{what} must be an array of integers from 0 to 2**64 - 1 (found {shown!r})")


def _invalid_item(piece: Text, items: Sequence[Text], allowed: bytes) -> int:
    """Where in `piece` (its `items` split at commas) lies a byte outside `allowed`, or an item
    that int() would take but JSON does not: one longer than 40 bytes without its white space
    (which also keeps int() from converting a huge number) or one with a leading zero. -1 if
    nowhere."""
    if piece.translate(None, allowed):
        return next(i for i, c in enumerate(piece) if c not in allowed)
    if max(map(len, items)) > 40:
        offset = 0
        for item in items:
            if len(item.strip()) > 40:
                return offset
            offset += len(item) + 1
    # With white space and minus signs as commas, a leading zero is ",0" followed by a digit.
    marked = b"," + piece.translate(_SEPARATORS_AS_COMMAS)
    at = marked.find(b",0")
    while at >= 0:
        if marked[at + 2:at + 3].isdigit():
            return at
        at = marked.find(b",0", at + 2)
    return -1


def _first_not_in(items: Sequence[Text], high: Optional[int]) -> int:
    """The offset of the first item that int() refuses, or (with `high`) outside [0, high]."""
    offset = 0
    for item in items:
        try:
            value = int(item)
        except ValueError:
            return offset
        if high is not None and not 0 <= value <= high:
            return offset
        offset += len(item) + 1
    return 0


# ---------------------------------------------------------------------------------------------
# The signatures of a file


class _Sketches:
    """The DNA sketches read so far (every k-mer size), one entry per sketch in each array;
    the hashes of sketch i are hashes[ends[i - 1]:ends[i]], as the file lists them."""

    def __init__(self, budget: _Budget) -> None:
        self.budget = budget
        self.hashes: "array[int]" = array("Q")
        self.ends: "array[int]" = array("Q")
        self.ksizes: "array[int]" = array("Q")
        self.seeds: "array[int]" = array("Q")
        self.nums: "array[int]" = array("Q")
        self.names: List[str] = []
        self.labels: List[str] = []

    def add(self, ksize: int, seed: int, num: int, label: str) -> None:
        self.budget.take(_SKETCH_COST, label)
        self.ends.append(len(self.hashes))
        self.ksizes.append(ksize)
        self.seeds.append(seed)
        self.nums.append(num)
        self.labels.append(label)

    def name_from(self, first: int, name: str) -> None:
        """Names the sketches added since there were `first`."""
        self.names.extend([name] * (len(self.ends) - first))


# A sketch's fields read, with the ranges sourmash itself stores them in.
_INT_FIELDS = {"ksize": (1, _U32), "num": (0, _U32), "seed": (0, _U64)}


def _read_text(text: Text, label: str, found: _Sketches) -> None:
    reader = _Json(text, label, found.budget)
    c = reader.peek()
    if c == _LBRACKET:
        for i in reader.items():
            _read_signature(reader, i, found)
    elif c == _LBRACE:
        _read_signature(reader, 0, found)
    else:
        reader.fail("not a sourmash signature file (expected a JSON array or object, found "
                    f"{reader.kind()})")
    if reader.peek() != -1:
        reader.invalid("unexpected data after the document")


def _read_signature(reader: _Json, i: int, found: _Sketches) -> None:
    if reader.peek() != _LBRACE:
        reader.fail(f"item {i} is not a sourmash signature (expected an object, found "
                    f"{reader.kind()})")
    first = len(found.ends)
    names: Dict[str, Optional[str]] = {}
    has_sketches = False
    for key in reader.members():
        if key == "signatures":
            if has_sketches:
                reader.fail(f"signature {i}: 'signatures' appears twice")
            has_sketches = True
            if reader.peek() != _LBRACKET:
                reader.fail(f"signature {i}: 'signatures' must be an array, not {reader.kind()}")
            for j in reader.items():
                _read_sketch(reader, f"signature {i}, sketch {j}", found)
        elif key in ("name", "filename"):
            if key in names:
                reader.fail(f"signature {i}: '{key}' appears twice")
            names[key] = reader.optional_string(f"signature {i}: '{key}'")
        else:
            reader.skip()
    if not has_sketches:
        reader.fail(f"item {i} is not a sourmash signature (no 'signatures')")
    found.name_from(first, names.get("name") or names.get("filename") or "unnamed")


def _read_sketch(reader: _Json, where: str, found: _Sketches) -> None:
    if reader.peek() != _LBRACE:
        reader.fail(f"{where}: expected an object, found {reader.kind()}")
    start = len(found.hashes)
    ints: Dict[str, int] = {}
    molecule: Optional[str] = None
    seen = set()
    for key in reader.members():
        if key in seen:
            reader.fail(f"{where}: '{key}' appears twice")
        if key in _INT_FIELDS:
            ints[key] = reader.integer(f"{where}: '{key}'", *_INT_FIELDS[key])
        elif key == "mins":
            if reader.peek() != _LBRACKET:
                reader.fail(f"{where}: 'mins' must be an array of integers from 0 to 2**64 - 1, "
                            f"not {reader.kind()}")
            reader.int_list(found.hashes, f"{where}: 'mins'")
        elif key == "molecule":
            molecule = reader.optional_string(f"{where}: 'molecule'")
            if molecule is None:
                reader.fail(f"{where}: 'molecule' must be a string, not null")
        else:
            reader.skip()
            continue
        seen.add(key)
    for required in ("ksize", "mins"):
        if required not in seen:
            reader.fail(f"{where}: no '{required}'")
    if (molecule or "dna").lower() != "dna":
        del found.hashes[start:]  # protein and other alphabets: not comparable with DNA sketches
        return
    found.add(ints["ksize"], ints.get("seed", 42), ints.get("num", 0), reader.label)


def _collect(found: _Sketches, label: str, k: Optional[int],
             num_hashes: Optional[int]) -> Collection:
    """The collection of the sketches of size k (or of the file's only size). Works on the
    arrays as they are, with no Python object per sketch beyond its name in the result."""
    if not found.ends:
        raise InputError(f"{label}: no DNA signature")
    ksizes = np.frombuffer(found.ksizes, dtype=np.uint64)
    sizes = np.unique(ksizes).tolist()
    if k is None:
        if len(sizes) > 1:
            raise InputError(f"{label}: signatures of several k-mer sizes {sizes}: pass k=")
        k = sizes[0]
    chosen = ksizes == k
    if not chosen.any():
        raise InputError(f"{label}: no signature with k={k} (found {sizes})")
    if not 17 <= k <= 32:
        raise InputError(f"{label}: k={k}: only 17 <= k <= 32 can be compared with these sketches")
    other_seeds = np.flatnonzero(chosen & (np.frombuffer(found.seeds, dtype=np.uint64) != 42))
    if len(other_seeds):
        i = int(other_seeds[0])
        raise InputError(f"{found.labels[i]}: signature {found.names[i]!r} uses seed "
                         f"{found.seeds[i]}; only sourmash's default seed 42 is supported")
    if num_hashes is None:
        largest = int(np.frombuffer(found.nums, dtype=np.uint64)[chosen].max())
        num_hashes = largest if largest > 0 else 1024
    hashes = np.frombuffer(found.hashes, dtype=np.uint64)
    ends = np.frombuffer(found.ends, dtype=np.uint64)
    starts = np.concatenate(([0], ends[:-1])).astype(np.uint64)
    out = np.empty(int(np.minimum(ends - starts, num_hashes)[chosen].sum()), dtype="<u8")
    offsets = np.zeros(int(chosen.sum()) + 1, dtype="<u8")
    names: List[str] = []
    filled = 0
    for i, keep in enumerate(chosen.tolist()):
        if keep:
            part = _distinct_ascending(hashes[int(starts[i]):int(ends[i])])[:num_hashes]
            out[filled:filled + len(part)] = part
            filled += len(part)
            names.append(found.names[i])
            offsets[len(names)] = filled
    return Collection(names, np.zeros(len(names), dtype="<u8"), offsets, out[:filled], k=k,
                      num_hashes=num_hashes, seed=42, hash="murmur3")


# Values compared at once: the comparisons' temporary arrays stay small.
_BLOCK = 1 << 20


def _distinct_ascending(values: np.ndarray) -> np.ndarray:
    """The distinct values in ascending order: `values` itself when so (sourmash writes them so
    today; older versions did not sort them), else sorted and compacted in place (it is the
    reader's own buffer)."""
    n = len(values)
    if all((values[a + 1:a + 1 + _BLOCK] > values[a:min(a + _BLOCK, n - 1)]).all()
           for a in range(0, n - 1, _BLOCK)):
        return values
    values.sort()
    kept = 1
    for a in range(1, n, _BLOCK):
        block = values[a:a + _BLOCK]
        new = block[block != values[a - 1:a - 1 + len(block)]]
        # kept <= a: the writes stay behind what is still to be read.
        values[kept:kept + len(new)] = new
        kept += len(new)
    return values[:kept]


def _options(k: object, num_hashes: object) -> Tuple[Optional[int], Optional[int]]:
    return (None if k is None else check_int("k", k, 17, 32),
            None if num_hashes is None else check_int("num_hashes", num_hashes, 1,
                                                       MAX_SKETCH_SIZE))


def parse_sourmash(data: Union[bytes, bytearray], label: str, k: Optional[int] = None,
                   num_hashes: Optional[int] = None) -> Collection:
    """The collection held by the bytes of a sourmash signature file (see `load_sourmash`);
    `label` names the file in messages. Refuses the data with a ValueError naming the label (and
    the zip member) and the problem: invalid JSON, gzip or zip data, a field that is missing or
    of the wrong type or range, or content that unpacks to more than the larger of 64 MiB and 100
    times the data's size (a decompression bomb)."""
    k, num_hashes = _options(k, num_hashes)
    if not isinstance(label, str):
        raise ParameterTypeError(f"label must be a str, not {type(label).__name__}")
    if not isinstance(data, (bytes, bytearray)):
        try:
            data = memoryview(data).tobytes()
        except TypeError:
            raise ParameterTypeError(f"data must be bytes, not {type(data).__name__}") from None
    budget = _Budget(len(data))
    found = _Sketches(budget)
    for where, text in _texts(data, label, budget):
        _read_text(text, where, found)
        del text  # a zip member's text goes before the next one is inflated
    return _collect(found, label, k, num_hashes)


def load_sourmash(path: Union[str, "os.PathLike[str]"], k: Optional[int] = None,
                  num_hashes: Optional[int] = None) -> Collection:
    """sourmash signatures (JSON, .sig.gz, or a .zip of them) as a collection with hash "murmur3".

    Only DNA sketches of sourmash's default seed (42) with 17 <= k <= 32 import: their hash values
    are exactly this package's (sourmash keeps the full 64-bit MurmurHash3 value for every k; below
    17 Mash and this package keep 32 bits). `k` (17 to 32) picks one k-mer size when the file holds
    several. "num" sketches import as they are; "scaled" sketches are cut to their `num_hashes`
    smallest values (1 to 2**32; by default the largest "num" among the file's sketches, else
    1024), which is a bottom-k sketch of the same genome (the smallest hashes of a scaled sketch
    are the smallest overall). A signature's name is its "name", else its "filename", else
    "unnamed"; both must be strings when present.

    The file is read once. A file that is not a valid signature file raises one ValueError naming
    it (and the zip member) and the problem. Its content may unpack (gzip, zip members and the
    hashes read) to at most the larger of 64 MiB and 100 times its size: real signature files
    deflate 2 to 3 times, or about 60 for the most repetitive, while a decompression bomb deflates
    up to 1032 times and is refused once it reaches the bound. Parsing keeps only the hashes (8
    bytes each) and a few numbers per sketch, whatever else the JSON holds.
    """
    k, num_hashes = _options(k, num_hashes)
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise FileError.of(e) from None
    return parse_sourmash(data, os.fsdecode(path), k, num_hashes)


# ---------------------------------------------------------------------------------------------
# Writing: a collection as signatures that sourmash reads


# The smallest k whose murmur3 values are sourmash's: below it Mash and this package keep the
# low 32 bits of the hash, where sourmash keeps all 64 (the same bound as the import's).
_SOURMASH_MIN_K = 17


def check_writable(col: Collection) -> None:
    """ParameterError when sourmash could not read `col`'s sketches as the same values."""
    if col.hash != "murmur3":
        raise ParameterError(
            f"sourmash signatures hold MurmurHash3 sketches, and these use hash={col.hash!r} "
            "(their values mean nothing to sourmash): sketch with hash='murmur3' (--hash murmur3) "
            "to write signatures")
    if col.k < _SOURMASH_MIN_K:
        raise ParameterError(
            f"k={col.k}: sourmash keeps the full 64-bit hash of every k-mer, these sketches keep "
            f"Mash's 32-bit hash below k={_SOURMASH_MIN_K}: only k >= {_SOURMASH_MIN_K} can be "
            "written as signatures")
    if col.num_hashes > _U32:
        raise ParameterError(f"num_hashes={col.num_hashes}: sourmash's 'num' is at most {_U32}")


def _md5sum(k: int, hashes: np.ndarray) -> str:
    """sourmash's md5sum of a sketch: MD5 of its k and then of each hash, in decimal digits."""
    digest = hashlib.md5(str(k).encode("ascii"))
    digest.update("".join(map(str, hashes.tolist())).encode("ascii"))
    return digest.hexdigest()


# How signatures are packed: JSON text, gzip-compressed JSON (.sig.gz), or a sourmash zip.
SIGNATURE_PACKINGS = ("json", "gzip", "zip")
_MANIFEST_COLUMNS = ("internal_location", "md5", "md5short", "ksize", "moltype", "num", "scaled",
                     "n_hashes", "with_abundance", "name", "filename")
# Zip members carry this date, not the time of writing: the same collection gives the same bytes.
_ZIP_DATE = (1980, 1, 1, 0, 0, 0)


def signatures_bytes(col: Collection, packing: str = "json") -> bytes:
    """`col` as sourmash signatures: one signature per sketch, in order, each holding one DNA
    "num" sketch (num = num_hashes, max_hash 0, its ascending hashes as "mins", sourmash's
    md5sum). The sketch's name is the signature's "filename" and it has no "name", as sourmash
    writes the sketch of a file (sourmash then shows and searches it by its filename; the import
    reads it back as the name). Lengths and min_count have no field in a signature and are not
    written.

    packing: "json" (a .sig file: an array of the signatures), "gzip" (that text gzipped: .sig.gz)
    or "zip" (sourmash's zip: each signature a stored member signatures/MD5SUM.sig.gz, "_0",
    "_1", ... after a repeated md5sum, and its SOURMASH-MANIFEST.csv). ParameterError for
    sketches sourmash would read as other values (see `check_writable`). The same collection
    gives the same bytes."""
    if packing not in SIGNATURE_PACKINGS:
        raise ParameterError(f"packing must be one of {', '.join(map(repr, SIGNATURE_PACKINGS))}, "
                             f"got {packing!r}")
    check_writable(col)
    k, num, seed = col.k, col.num_hashes, col.seed
    records = []
    for i, name in enumerate(col.names):
        hashes = col.hashes(i)
        records.append({
            "class": "sourmash_signature", "email": "", "hash_function": "0.murmur64",
            "filename": name, "license": "CC0",
            "signatures": [{"num": num, "ksize": k, "seed": seed, "max_hash": 0,
                            "mins": hashes.tolist(), "md5sum": _md5sum(k, hashes),
                            "molecule": "DNA"}],
            "version": 0.4})
    if packing == "zip":
        return _zipped(records)
    text = _json_text(records)
    # mtime 0: equal collections give equal files.
    return gzip.compress(text, mtime=0) if packing == "gzip" else text


def _json_text(records: List[Dict[str, object]]) -> bytes:
    return json.dumps(records, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def _zipped(records: List[Dict[str, Any]]) -> bytes:
    """The signatures as sourmash writes a zip: one member per signature, then the manifest."""
    buffer = io.BytesIO()
    rows = []
    repeats: Dict[str, int] = {}
    with zipfile.ZipFile(buffer, "w") as archive:
        for record in records:
            sketch = record["signatures"][0]
            md5 = sketch["md5sum"]
            member = f"signatures/{md5}.sig.gz"
            if member in repeats:
                repeats[member] += 1
                member = f"{member}_{repeats[member] - 1}"
            else:
                repeats[member] = 0
            info = zipfile.ZipInfo(member, _ZIP_DATE)
            info.compress_type = zipfile.ZIP_STORED  # the member is gzipped already
            archive.writestr(info, gzip.compress(_json_text([record]), mtime=0))
            rows.append((member, md5, md5[:8], sketch["ksize"], "DNA", sketch["num"], 0,
                         len(sketch["mins"]), "False", "", record["filename"]))
        table = io.StringIO()
        table.write("# SOURMASH-MANIFEST-VERSION: 1.0\n")
        writer = csv.writer(table)  # rows end in CR LF, as sourmash's manifest
        writer.writerow(_MANIFEST_COLUMNS)
        writer.writerows(rows)
        info = zipfile.ZipInfo("SOURMASH-MANIFEST.csv", _ZIP_DATE)
        info.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(info, table.getvalue().encode("utf-8"))
    return buffer.getvalue()
