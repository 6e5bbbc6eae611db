"""What an input is, told from its first bytes: a saved kavrine collection, sourmash signatures, a
Mash sketch file, or sequence text (FASTA/FASTQ, plain or compressed). `load` and the command line
both ask here.
"""
from __future__ import annotations

import enum
import struct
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
    MSH = "msh"                 # a Mash sketch file (`mash sketch` output: a Cap'n Proto message)
    SEQUENCES = "sequences"     # anything else: FASTA/FASTQ text, which the reader checks


def _is_json(text: bytes) -> bool:
    return text.lstrip(_BOM).lstrip()[:1] in (b"[", b"{")


# A Mash file starts with a Cap'n Proto segment table (the segment count less one, then each
# segment's size in words) and the root pointer: a struct pointer into the first segment. Mash's
# builder makes a few segments at most; text never starts so (its first four bytes as a count
# are in the millions).
_MSH_MAX_SEGMENTS = 512
_MSH_MAX_SECTION = 64


def _is_msh(head: bytes) -> bool:
    if len(head) < 16:
        return False
    count = struct.unpack_from("<I", head)[0] + 1
    table = (4 + 4 * count + 7) // 8 * 8
    if count > _MSH_MAX_SEGMENTS or len(head) < table + 8:
        return False
    first = struct.unpack_from("<I", head, 4)[0]
    root = struct.unpack_from("<Q", head, table)[0]
    offset = struct.unpack_from("<i", head, table)[0] >> 2
    data, pointers = (root >> 32) & 0xFFFF, root >> 48
    return bool(root & 3 == 0 and offset >= 0 and 1 <= data <= _MSH_MAX_SECTION
                and 1 <= pointers <= _MSH_MAX_SECTION and 1 + offset + data + pointers <= first)


def input_kind(head: bytes) -> InputKind:
    """The kind of an input whose first bytes (up to SNIFF_BYTES of them, fewer for a shorter
    input) are `head`. A gzip stream is sourmash when its inflated start is JSON, sequences
    otherwise (also when its start cannot be inflated: the sequence reader reports why)."""
    if head.startswith(COLLECTION_MAGIC):
        return InputKind.COLLECTION
    if head.startswith(_ZIP) or _is_json(head):
        return InputKind.SOURMASH
    if _is_msh(head):
        return InputKind.MSH
    if head.startswith(_GZIP):
        try:
            start = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(head, SNIFF_BYTES)
        except zlib.error:
            return InputKind.SEQUENCES
        if _is_json(start):
            return InputKind.SOURMASH
    return InputKind.SEQUENCES

