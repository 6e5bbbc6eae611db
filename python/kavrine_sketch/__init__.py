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

from ._collection import Collection, Sketch, from_bytes, load_collection
from ._compare import ESTIMATORS, Pairs, distances, pairs
from ._screen import Screen, screen
from ._sketching import Progress, sketch
from ._sourmash import load_sourmash

__all__ = ["Collection", "ESTIMATORS", "Pairs", "Progress", "Sketch", "distances", "from_bytes",
           "load", "load_sourmash", "pairs", "screen", "Screen", "sketch"]
__version__ = "1.0.0"


def load(path: "Union[str, os.PathLike[str]]") -> Collection:
    """Loads a collection saved by `Collection.save` (or, recognised by content, sourmash
    signatures: JSON, .sig.gz or a .zip of them; see `load_sourmash`)."""
    with open(os.fspath(path), "rb") as f:
        head = f.read(8)
    if head.startswith(b"KAVRSKCH"):
        return load_collection(path)
    if head[:1] in (b"[", b"{") or head.startswith(b"\x1f\x8b") or head.startswith(b"PK"):
        return load_sourmash(path)
    return load_collection(path)  # reports what is wrong with it
