"""The `kavrine` command line: distance matrices, trees, alignments and k-mer profiles of FASTA files.

Run `kavrine --help`, or call main(["dist", "a.fa", "b.fa"]) from Python; it returns the exit status.
"""

from ._cli import build_parser, main

__all__ = ["build_parser", "main"]
