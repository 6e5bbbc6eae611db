"""Mash sketch files (.msh) as collections, and collections as Mash files.

A Mash file is a Cap'n Proto message that the extension reads and writes itself (core/src/
msh_file.hpp: every pointer and list checked against its segment, reading bounded by the file's
size). Here its parameters become a collection's: hash "murmur3", k, num_hashes = Mash's sketch
size, seed = Mash's hash seed, min_count 1 (Mash does not record one). Mash keeps the low 32 bits
of the hash for k <= 16, as this package does, so those sketches import as they are.
"""
from __future__ import annotations

import os
from typing import Any, Dict, List, Tuple, Union

import numpy as np

from . import _native
from ._collection import Collection, read_file
from ._errors import InputError, ParameterError, ParameterTypeError
from ._files import write_atomically
from ._params import SketchParams

# The sketch sizes and seeds a Mash file records (32-bit fields).
_U32 = (1 << 32) - 1


def _collection(found: Dict[str, Any], label: str) -> Collection:
    """The collection of what read_msh found, refused (InputError naming `label`) when its
    sketches are not the canonical DNA sketches this package compares."""
    alphabet = found["alphabet"].decode("ascii", "replace")
    if alphabet != "ACGT":
        raise InputError(f"{label}: Mash sketches of the alphabet {alphabet!r}: only DNA sketches "
                         "(alphabet 'ACGT') can be read")
    if not found["canonical"]:
        raise InputError(f"{label}: non-canonical Mash sketches (mash sketch -n): only canonical "
                         "k-mers (a k-mer and its reverse complement as one) can be read")
    if found["preserve_case"]:
        raise InputError(f"{label}: case-preserving Mash sketches (mash sketch -Z) hash lower-case "
                         "k-mers apart from upper-case ones; only Mash's default can be read")
    k, size = found["k"], found["sketch_size"]
    if not 1 <= k <= 32:
        raise InputError(f"{label}: corrupt: k = {k} (Mash sketches have 1 <= k <= 32)")
    if size < 1:
        raise InputError(f"{label}: corrupt: a sketch size of 0")
    params = SketchParams(k=k, num_hashes=size, seed=found["seed"], hash="murmur3")
    offsets = np.frombuffer(found["hash_offsets"], dtype="<u8")
    hashes = np.frombuffer(found["hashes"], dtype="<u8")
    try:
        _native.check_collection_arrays(params, offsets, hashes)
    except ValueError as e:
        raise InputError(f"{label}: {e}") from None
    names = _texts(found["names"], found["name_offsets"], "name", label)
    comments = _texts(found["comments"], found["comment_offsets"], "comment", label)
    return Collection._trusted(names, np.frombuffer(found["lengths"], dtype="<u8"), offsets, hashes,
                               params, comments=comments)


def _texts(blob: bytes, offsets: bytes, what: str, label: str) -> List[str]:
    cuts = np.frombuffer(offsets, dtype="<u8").tolist()
    try:
        return [blob[a:b].decode("utf-8") for a, b in zip(cuts[:-1], cuts[1:])]
    except UnicodeDecodeError as e:
        raise InputError(f"{label}: a sketch {what} is not UTF-8 ({e})") from None


def msh_from_file_words(label: str, words: np.ndarray, size: int) -> Collection:
    """The collection of a Mash file read by `read_file`; InputError naming `label`."""
    try:
        found = _native.read_msh(words, size)
    except ValueError as e:
        raise InputError(f"{label}: {e}") from None
    return _collection(found, label)


def parse_msh(data: Any, label: str) -> Collection:
    """The collection held by the bytes of a Mash sketch file (anything with the buffer protocol);
    `label` names it in messages. One InputError (a ValueError) naming the label and the problem
    for bytes that are not a readable Mash file: truncated or corrupt Cap'n Proto data, or
    sketches that are not canonical DNA sketches."""
    if not isinstance(label, str):
        raise ParameterTypeError(f"label must be a str, not {type(label).__name__}")
    try:
        view = memoryview(data).cast("B")
    except TypeError:
        raise ParameterTypeError(f"data must be bytes, not {type(data).__name__}") from None
    words = np.zeros((len(view) + 7) // 8, dtype="<u8")
    words.view(np.uint8)[:len(view)] = np.frombuffer(view, dtype=np.uint8)
    return msh_from_file_words(label, words, len(view))


def load_msh(path: Union[str, "os.PathLike[str]"]) -> Collection:
    """The sketches of a Mash sketch file (`mash sketch` output) as a collection with hash
    "murmur3": names, lengths and hashes as `mash info -d` shows them (each sketch cut to the
    file's sketch size, as Mash cuts it), k, num_hashes (Mash's sketch size) and seed from the
    file, min_count 1, and Mash's comments (`Collection.comments`). The file is read once. InputError naming the file
    as `parse_msh`; FileError when it cannot be read."""
    path = os.fspath(path)
    words, size = read_file(path)
    return msh_from_file_words(os.fsdecode(path), words, size)


def _arrays(col: Collection) -> Tuple[Any, ...]:
    if col.hash != "murmur3":
        raise ParameterError(f"a Mash sketch file holds murmur3 sketches (Mash's hash); this "
                             f"collection uses hash={col.hash!r}: sketch with hash='murmur3' (--hash murmur3) to "
                             "write it for Mash")
    if col.num_hashes > _U32:
        raise ParameterError(f"num_hashes={col.num_hashes}: a Mash sketch file records sketch "
                             f"sizes up to {_U32}")
    return col._file_args()


def encode_msh(col: Collection) -> bytes:
    """The bytes of `col` as a Mash sketch file (see `save_msh`)."""
    return bytes(_native.encode_msh(*_arrays(col)))


def save_msh(col: Collection, path: Union[str, "os.PathLike[str]"]) -> None:
    """Writes `col` as a Mash sketch file that `mash info`, `mash dist` and `mash paste` read:
    murmur3 sketches only (ParameterError otherwise). min_count is not recorded (Mash records
    none); the collection's comments are written (empty for sketches made here). Written
    atomically."""
    args = _arrays(col)
    with write_atomically(path) as tmp:
        _native.write_msh_file(tmp, *args)
