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
from typing import BinaryIO, Union

from ._collection import (SAVE_FORMATS, Collection, Sketch, collection_from_file_words, from_bytes,
                          read_input, signature_packing)
from ._compare import ESTIMATORS, Pairs, distances, pairs
from ._errors import (Cancelled, Error, FileError, InputError, InternalError, ParameterError,
                      ParameterTypeError, ProteinWarning, SketchWarning)
from ._files import write_atomically
from ._inputs import read_fasta, sequence_files
from ._native import __version__ as __version__
from ._kinds import COLLECTION_MAGIC, SNIFF_BYTES, InputKind, input_kind
from ._params import SketchParams
from ._screen import Screen, screen
from ._sketching import Progress, sketch
from ._msh import load_msh, msh_from_file_words, parse_msh
from ._sourmash import load_sourmash, parse_sourmash

__all__ = ["COLLECTION_MAGIC", "Cancelled", "Collection", "ESTIMATORS", "Error", "FileError",
           "InputError", "InputKind", "InternalError", "Pairs", "ParameterError",
           "ParameterTypeError", "Progress", "ProteinWarning", "SAVE_FORMATS", "SNIFF_BYTES",
           "Sketch", "SketchParams", "SketchWarning", "distances", "from_bytes", "input_kind",
           "load", "load_msh", "load_sourmash", "pairs", "parse_msh", "parse_sourmash", "read_fasta",
           "screen", "Screen", "sequence_files", "signature_packing", "sketch", "write_atomically"]


def load(source: "Union[str, os.PathLike[str], BinaryIO]") -> Collection:
    """Loads saved sketches, recognised by content: a collection saved by `Collection.save`,
    sourmash signatures (JSON, .sig.gz or a .zip of them; see `load_sourmash`) or a Mash sketch
    file (see `load_msh`). `source` is a path or a binary file object (read to its end; its
    `name`, when a str, names it in messages). The input is read once, into memory: changing it
    afterwards does not change the collection. A FIFO or another stream is read to its end."""
    words, size, label = read_input(source)
    data = words.view("u1")[:size]
    kind = input_kind(data[:SNIFF_BYTES].tobytes())
    if kind is InputKind.SOURMASH:
        return parse_sourmash(data.tobytes(), label)
    if kind is InputKind.MSH:
        return msh_from_file_words(label, words, size)
    return collection_from_file_words(label, words, size)  # also reports what is wrong with it
