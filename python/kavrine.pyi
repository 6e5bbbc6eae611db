"""Type information for the kavrine extension module."""

from typing import SupportsIndex, TypedDict, final

import numpy
import numpy.typing

__version__: str
# In the module's order of registration.
__all__ = [  # noqa: RUF022
    "DistanceMatrix",
    "jaccard_matrix",
    "mash_matrix",
    "kmer_profile_json",
    "align_local",
    "align_global",
    "hamming",
    "jaccard_matrix_bytes",
    "__version__",
]

class _Alignment(TypedDict):
    """The dict returned by align_local and align_global (keys in this order)."""

    score: int
    query_aligned: str
    target_aligned: str
    query_start: int
    target_start: int
    identity: float

@final
class DistanceMatrix:
    """Labelled distance matrix returned to Python callers."""

    @property
    def labels(self) -> list[str]:
        """List of sequence identifiers, in row/column order."""
    @property
    def n(self) -> int:
        """Number of sequences."""
    def to_numpy(self) -> numpy.typing.NDArray[numpy.float64]:
        """Full n×n distance matrix as a numpy float64 array."""
    def to_json(self) -> str:
        """Serialise to a JSON string (labels + upper-triangle values)."""

def jaccard_matrix(
    fasta_bytes: bytes, k: SupportsIndex = 21, num_hashes: SupportsIndex = 1024
) -> DistanceMatrix:
    """Compute a pairwise Jaccard distance matrix from FASTA bytes."""

def mash_matrix(
    fasta_bytes: bytes, k: SupportsIndex = 21, num_hashes: SupportsIndex = 1024
) -> DistanceMatrix:
    """Compute a pairwise Mash distance matrix from FASTA bytes."""

def kmer_profile_json(sequence: bytes, k: SupportsIndex = 21) -> str:
    """Profile a single sequence, returning k-mer counts as a JSON string."""

def align_local(
    query: bytes,
    target: bytes,
    match_score: SupportsIndex = 2,
    mismatch_penalty: SupportsIndex = ...,
    gap_open: SupportsIndex = ...,
) -> _Alignment:
    """Smith-Waterman local alignment between two sequences.

    The defaults of mismatch_penalty and gap_open are -1 and -2; they are written ``...`` here
    because the module's own signature shows them that way.
    """

def align_global(
    query: bytes,
    target: bytes,
    match_score: SupportsIndex = 2,
    mismatch_penalty: SupportsIndex = ...,
    gap_open: SupportsIndex = ...,
) -> _Alignment:
    """Needleman-Wunsch global alignment between two sequences (defaults as align_local)."""

def hamming(query: bytes, target: bytes) -> int | None:
    """SIMD-accelerated Hamming distance between two equal-length sequences."""

def jaccard_matrix_bytes(
    fasta_bytes: bytes, k: SupportsIndex = 21, num_hashes: SupportsIndex = 1024
) -> bytes:
    """Compute a Jaccard distance matrix and return it as little-endian float64 bytes."""
