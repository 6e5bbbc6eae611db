"""kavrine_sketch: reproducible, Mash-compatible MinHash sketch collections.

    import kavrine_sketch as ks
    col = ks.sketch(["a.fasta.gz", "b.fasta.gz"], k=21, num_hashes=1024)   # seed 42
    col.save("genomes.ksk")
    same = ks.load("genomes.ksk")                                           # any process

Sketches are seeded (identical in every process and on every machine) or use Mash's hash
(`hash="murmur3"`), are streamed from plain or compressed FASTA/FASTQ files with bounded memory,
and are made in parallel with the interpreter lock released.
"""
import os
from typing import Union

from ._collection import Collection, Sketch, collection_from_file_words, from_bytes, read_file
from ._compare import ESTIMATORS, Pairs, distances, pairs
from ._errors import (Cancelled, Error, FileError, InputError, InternalError, ParameterError,
                      ParameterTypeError, ProteinWarning, SketchWarning)
from ._inputs import read_fasta
from ._native import __version__
from ._params import SketchParams
from ._screen import Screen, screen
from ._sketching import Progress, sketch
from ._sourmash import load_sourmash, parse_sourmash

__all__ = ["Cancelled", "Collection", "ESTIMATORS", "Error", "FileError", "InputError",
           "InternalError", "Pairs", "ParameterError", "ParameterTypeError", "Progress",
           "ProteinWarning", "Sketch", "SketchParams", "SketchWarning", "distances", "from_bytes",
           "load", "load_sourmash", "pairs", "read_fasta", "screen", "Screen", "sketch"]


def load(path: "Union[str, os.PathLike[str]]") -> Collection:
    """Loads a collection saved by `Collection.save` (or, recognised by content, sourmash
    signatures: JSON, .sig.gz or a .zip of them; see `load_sourmash`). The file is read once,
    into memory: changing it afterwards does not change the collection. A FIFO or another
    stream is read to its end."""
    path = os.fspath(path)
    words, size = read_file(path)
    data = words.view("u1")[:size]
    if not data[:8].tobytes().startswith(b"KAVRSKCH"):
        # JSON may start after a byte-order mark and white space.
        text = data[:4096].tobytes().lstrip(b"\xef\xbb\xbf").lstrip()
        if text[:1] in (b"[", b"{") or text.startswith((b"\x1f\x8b", b"PK")):
            return parse_sourmash(data.tobytes(), path)
    return collection_from_file_words(path, words, size)  # also reports what is wrong with it
