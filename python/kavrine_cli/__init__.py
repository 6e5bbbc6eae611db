"""The `kavrine` command line: sketch collections, distances, trees, searches and screens of FASTA/FASTQ
files, alignments and k-mer profiles.

Run `kavrine --help`, or call main(["dist", "a.fa", "b.fa"]) from Python; it returns the exit status.
"""

from ._cli import build_parser, main

__all__ = ["build_parser", "main"]
