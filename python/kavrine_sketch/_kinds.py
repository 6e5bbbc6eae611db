"""What an input is, told from its first bytes: a saved kavrine collection, sourmash signatures, or
sequence text (FASTA/FASTQ, plain or compressed). `load` and the command line both ask here.
"""
from __future__ import annotations

import enum
import zlib

# The first bytes of every saved collection (docs/collection-format.md); the compiled writer puts
# the same eight bytes there (collection_file.hpp), which tests check.
COLLECTION_MAGIC = b"KAVRSKCH"
# How many bytes of an input `input_kind` needs to tell its kind (JSON may start after a
# byte-order mark and white space; a gzip stream is inflated that far).
SNIFF_BYTES = 4096

_GZIP = b"\x1f\x8b"
_ZIP = b"PK"
_BOM = b"\xef\xbb\xbf"


class InputKind(enum.Enum):
    """What an input holds."""

    COLLECTION = "collection"   # a file written by Collection.save
    SOURMASH = "sourmash"       # sourmash signatures: JSON, gzip-compressed JSON, or a zip of them
    SEQUENCES = "sequences"     # anything else: FASTA/FASTQ text, which the reader checks


def _is_json(text: bytes) -> bool:
    return text.lstrip(_BOM).lstrip()[:1] in (b"[", b"{")


def input_kind(head: bytes) -> InputKind:
    """The kind of an input whose first bytes (up to SNIFF_BYTES of them, fewer for a shorter
    input) are `head`. A gzip stream is sourmash when its inflated start is JSON, sequences
    otherwise (also when its start cannot be inflated: the sequence reader reports why)."""
    if head.startswith(COLLECTION_MAGIC):
        return InputKind.COLLECTION
    if head.startswith(_ZIP) or _is_json(head):
        return InputKind.SOURMASH
    if head.startswith(_GZIP):
        try:
            start = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(head, SNIFF_BYTES)
        except zlib.error:
            return InputKind.SEQUENCES
        if _is_json(start):
            return InputKind.SOURMASH
    return InputKind.SEQUENCES

