"""The `kavrine` command: the parser of every subcommand and the top level that turns every failure
into one line on standard error."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import textwrap
from typing import Callable, List, NoReturn, Optional, Sequence

from . import _outputs, _signals
from ._errors import CliError

try:
    from kavrine_sketch import ESTIMATORS

    from . import _commands, _formats
except ImportError as _missing:  # a broken installation: reported as one line by main()
    _IMPORT_ERROR: Optional[ImportError] = _missing
else:
    _IMPORT_ERROR = None

PROG = "kavrine"
INT32 = (-(2**31), 2**31 - 1)


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error, exit status 2. The top
    level names the subcommand in its errors when one was given (`kavrine dist: error: ...`)."""

    command: Optional[str] = None

    def error(self, message: str) -> NoReturn:
        prog = self.prog if self.command is None else f"{PROG} {self.command}"
        self.exit(2, f"{prog}: error: {' '.join(message.split())}\n")


def _int_range(low: int, high: int, what: str) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be a whole number, got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{what} must be from {low} to {high}, got {value}")
        return value

    parse.__name__ = what
    return parse


def _fraction(what: str) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be a number, got {text!r}") from None
        if not value >= 0.0:
            raise argparse.ArgumentTypeError(f"{what} must be 0 or more, got {text}")
        return value

    parse.__name__ = what
    return parse


def _command(commands: "argparse._SubParsersAction[_Parser]", name: str, summary: str,
             description: str, example: str) -> _Parser:
    paragraphs = [textwrap.fill(" ".join(p.split()), 92) for p in description.split("\n\n")]
    lines = textwrap.dedent(example).strip("\n")
    return commands.add_parser(
        name, help=summary, allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="\n\n".join(paragraphs),
        epilog=("examples:\n" if "\n" in lines else "example:\n") + textwrap.indent(lines, "  "),
    )


def _add_output(parser: argparse.ArgumentParser, what: str = "the result") -> None:
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help=f"write {what} to FILE instead of standard output ('-'); a regular file is replaced "
        "only once complete, a device, FIFO or /dev/fd/N is written in place",
    )


def _add_quiet(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")


def _add_threads(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--threads", type=_int_range(1, 4096, "threads"), metavar="N",
        help="worker threads, 1 to 4096 (default: KAVRINE_NUM_THREADS, else every CPU)",
    )


def _add_sketch_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "sketch parameters (default k 21, 1024 hashes, seed 42, hash kavrine; with saved "
        "collections among the inputs, theirs)")
    group.add_argument("-k", type=_int_range(1, 32, "k"), help="k-mer length, 1 to 32")
    group.add_argument(
        "-s", "--num-hashes", type=_int_range(1, 2**32, "num-hashes"), metavar="N",
        help="sketch size, 1 to 4294967296",
    )
    group.add_argument(
        "--seed", type=_int_range(0, 2**64 - 1, "seed"),
        help="hash seed: 0 to 2^64-1 (with --hash murmur3, 0 to 2^32-1; Mash's default is 42)",
    )
    group.add_argument(
        "--hash", choices=("kavrine", "murmur3"),
        help="kavrine (fast, seeded) or murmur3 (MurmurHash3, the hash of Mash and sourmash: "
        "sketches and distances equal Mash's)",
    )
    group.add_argument(
        "-m", "--min-count", type=_int_range(1, 2**63 - 1, "min-count"), metavar="N",
        help="keep only k-mers seen at least N times (for reads: drops sequencing errors)",
    )
    _add_per_record(group)


def _add_per_record(parser: "argparse._ActionsContainer") -> None:
    parser.add_argument(
        "--per-record", action="store_true",
        help="one sketch per record, labelled by its id (default: one per file, labelled by the "
        "file name as given; no k-mer spans two records)",
    )


def _add_estimator(parser: argparse.ArgumentParser, default: str = "mash") -> None:
    parser.add_argument(
        "--estimator", choices=ESTIMATORS, default=default,
        help="mash: Mash's distance (default); jaccard: 1 - J; containment: 1 - the share of the "
        "row's sketch found in the column's; bounded-walk-mash / bounded-walk-jaccard: the "
        "estimates of the kavrine module's matrix functions",
    )


def _add_filters(parser: argparse.ArgumentParser, top_help: str) -> None:
    parser.add_argument(
        "--max-distance", type=_fraction("max-distance"), metavar="D",
        help="keep only pairs at distance D or less (sparse output)",
    )
    parser.add_argument(
        "--max-pvalue", type=_fraction("max-pvalue"), metavar="P",
        help="keep only pairs with a p-value of P or less (sparse output)",
    )
    parser.add_argument("--top", type=_int_range(1, 2**31 - 1, "top"), metavar="K", help=top_help)


INPUTS_HELP = (
    "FASTA or FASTQ file (plain, gzip, bzip2, xz or zstd, recognised by content), a collection "
    "saved by `kavrine sketch`, or '-' for standard input"
)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Fast DNA comparison: MinHash sketches and distances, trees, screens, "
        "alignments and k-mer profiles.",
        allow_abbrev=False,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {_commands.version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    sketch = _command(
        commands, "sketch", "sketch FASTA/FASTQ files into a collection file",
        "Sketches FASTA or FASTQ files (one sketch per file, or per record) into a collection "
        "file that dist, tree, search, screen, info and paste read. Sketches are seeded: equal "
        "inputs give identical collections on every run and machine.",
        """
        kavrine sketch -o genomes.ksk */references/*.fasta.gz
        kavrine sketch -o reads.ksk -m 2 reads_1.fq.gz reads_2.fq.gz
        """)
    sketch.add_argument("files", nargs="+", metavar="FILE", help=INPUTS_HELP.split(", a collection")[0] + ", or '-'")
    sketch.add_argument("-o", "--output", required=True, metavar="COLLECTION",
                        help="the collection file to write ('-' for standard output)")
    _add_sketch_options(sketch)
    _add_threads(sketch)
    _add_quiet(sketch)
    sketch.set_defaults(run=_commands.run_sketch, input_args=("files",))

    dist = _command(
        commands, "dist", "distances of FASTA/FASTQ files or collections",
        "Distances between every pair of inputs (files, records with --per-record, or the "
        "sketches of saved collections), from seeded MinHash sketches: the same values on every "
        "run. By default the dense matrix; --max-distance, --max-pvalue or --top give the kept "
        "pairs only.\n\nDense formats: tsv and csv (square matrix with labels), phylip (lower "
        "triangle as `mash triangle` writes it), json (labels and upper triangle), npy (NumPy "
        "array, no labels). Sparse formats: mash (Mash's dist lines: reference, query, distance, "
        "p-value, shared/total), tsv and csv (with a header), parquet.",
        """
        kavrine dist */references/*.fasta.gz
        kavrine dist genomes.ksk --format phylip -o genomes.phylip --plot genomes.png
        kavrine dist genomes.ksk --max-distance 0.05 --format tsv
        """)
    dist.add_argument("files", nargs="+", metavar="INPUT", help=INPUTS_HELP)
    _add_estimator(dist)
    dist.add_argument(
        "--metric", choices=("mash", "jaccard"), dest="estimator",
        help="the same as --estimator mash or jaccard (kept for older scripts)",
    )
    dist.add_argument(
        "--format", choices=sorted(set(_formats.DENSE_FORMATS + _formats.SPARSE_FORMATS)),
        help="dense: tsv (default), csv, phylip, json, npy; sparse: mash (default), tsv, csv, parquet",
    )
    _add_filters(dist, "keep the K nearest other inputs of each input (sparse output)")
    dist.add_argument(
        "--plot", metavar="FILE.png",
        help="also draw a clustered heat map with dendrograms (.png, .svg or .pdf; needs "
        "matplotlib and SciPy: pip install 'kavrine[plot]')",
    )
    _add_sketch_options(dist)
    _add_threads(dist)
    _add_quiet(dist)
    _add_output(dist)
    dist.set_defaults(run=_commands.run_dist, input_args=("files",))

    tree = _command(
        commands, "tree", "UPGMA tree in Newick",
        "Average-linkage (UPGMA) tree of the distance matrix, in Newick, with branch lengths half "
        "the merge distances. The tree starts with a comment naming the estimator and the sketch "
        "parameters, for example [kavrine estimator=mash seed=42 hash=kavrine k=21 "
        "num_hashes=1024]; Newick readers (Biopython, scikit-bio, ape) skip it. Uses SciPy when "
        "installed, else a built-in UPGMA.",
        """
        kavrine tree */references/*.fasta.gz
        kavrine tree genomes.ksk -o genomes.nwk
        """)
    tree.add_argument("files", nargs="+", metavar="INPUT", help=INPUTS_HELP)
    tree.add_argument(
        "--estimator", choices=[e for e in ESTIMATORS if e != "containment"], default="mash",
        help="mash (default), jaccard, bounded-walk-mash or bounded-walk-jaccard",
    )
    tree.add_argument("--metric", choices=("mash", "jaccard"), dest="estimator",
                      help="the same as --estimator mash or jaccard (kept for older scripts)")
    _add_sketch_options(tree)
    _add_threads(tree)
    _add_quiet(tree)
    _add_output(tree)
    tree.set_defaults(run=_commands.run_tree, input_args=("files",))

    info = _command(
        commands, "info", "parameters and sketches of a collection",
        "The parameters of a saved collection (k, sketch size, seed, hash, minimum count) and its "
        "sketches: name, sequence length and number of hashes.",
        """
        kavrine info genomes.ksk
        kavrine info --json genomes.ksk
        """)
    info.add_argument("collection", metavar="COLLECTION")
    info.add_argument("--json", action="store_true", help="one JSON document")
    _add_output(info)
    info.set_defaults(run=_commands.run_info, input_args=("collection",))

    paste = _command(
        commands, "paste", "merge collections into one",
        "Writes the sketches of every input collection, in order, into OUT. Collections made "
        "with different parameters are refused.",
        """
        kavrine paste all.ksk ecoli.ksk vibrio.ksk
        """)
    paste.add_argument("output", metavar="OUT", help="the merged collection ('-' for standard output)")
    paste.add_argument("inputs", nargs="+", metavar="IN", help="saved collections")
    paste.set_defaults(run=_commands.run_paste, input_args=("inputs",))

    search = _command(
        commands, "search", "nearest sketches of a collection for each query",
        "For each query (a file, a record with --per-record, or a sketch of a query collection) "
        "the nearest sketches of COLLECTION, nearest first. Queries are sketched with the "
        "collection's parameters. Output as `kavrine dist`'s sparse formats.",
        """
        kavrine search --top 3 unknown.fasta genomes.ksk
        kavrine search --max-distance 0.05 --format tsv contigs.fa genomes.ksk --per-record
        """)
    search.add_argument("queries", nargs="+", metavar="QUERY", help=INPUTS_HELP)
    search.add_argument("collection", metavar="COLLECTION", help="the saved collection searched")
    _add_estimator(search)
    _add_filters(search, "the K nearest sketches of each query (default 5 without "
                 "--max-distance and --max-pvalue)")
    search.add_argument("--format", choices=_formats.SPARSE_FORMATS, default="mash",
                        help="mash (default), tsv, csv or parquet")
    _add_per_record(search)
    _add_threads(search)
    _add_quiet(search)
    _add_output(search)
    search.set_defaults(run=_commands.run_search, input_args=("queries", "collection"))

    screen = _command(
        commands, "screen", "which sketches of a collection a read set contains",
        "How much of each sketch of COLLECTION the reads (or any sequences) contain, as `mash "
        "screen` reports it: identity, shared hashes, median multiplicity of the shared hashes, "
        "p-value and name, sorted by identity.",
        """
        kavrine screen refseq.ksk reads_1.fq.gz reads_2.fq.gz
        zcat reads.fq.gz | kavrine screen --min-identity 0.9 genomes.ksk -
        """)
    screen.add_argument("collection", metavar="COLLECTION", help="the saved references")
    screen.add_argument("reads", nargs="+", metavar="READS", help="FASTA or FASTQ files, or '-'")
    screen.add_argument(
        "--min-identity", type=float, default=0.0, metavar="I",
        help="report identities of I or more; 0 (default) reports those with a shared hash, -1 "
        "every reference",
    )
    screen.add_argument("--max-pvalue", type=_fraction("max-pvalue"), default=1.0, metavar="P",
                        help="report p-values of P or less (default 1)")
    screen.add_argument("--format", choices=_formats.SCREEN_FORMATS, default="mash",
                        help="mash (default), tsv or csv")
    _add_threads(screen)
    _add_quiet(screen)
    _add_output(screen)
    screen.set_defaults(run=_commands.run_screen, input_args=("collection", "reads"))

    pairs = _command(
        commands, "pairs", "all pairs on a Dask cluster, as Parquet files",
        "The kept pairs of one collection (every pair) or of two (queries against references), "
        "computed block by block on a Dask cluster and written as Parquet files under OUT, "
        "which pandas.read_parquet(OUT) reads as one table. Without --max-distance, --max-pvalue "
        "or --top, pairs within distance 0.05 are kept. Every file appears only once complete; "
        "running the same command again after an interruption computes only the missing blocks. "
        "The workers read the collection files by their paths (a shared file system). Needs the "
        "'dask' extra: pip install 'kavrine[dask]'.",
        """
        kavrine pairs genomes.ksk --workers 2 --max-distance 0.1 -o hits/
        kavrine pairs queries.ksk refseq.ksk --dask tcp://scheduler:8786 --top 10 -o hits/
        """)
    pairs.add_argument("collections", nargs="+", metavar="COLLECTION",
                       help="one collection (its pairs) or two (queries, then references)")
    where = pairs.add_mutually_exclusive_group(required=True)
    where.add_argument("--dask", metavar="ADDRESS", help="the scheduler of a running Dask cluster")
    where.add_argument("--workers", type=_int_range(1, 4096, "workers"), metavar="N",
                       help="start a local Dask cluster of N worker processes")
    _add_estimator(pairs)
    _add_filters(pairs, "the K nearest references of each query")
    pairs.add_argument("--block", type=_int_range(1, 2**31 - 1, "block"), metavar="N",
                       help="sketches per block of work (default: the Dask path's own)")
    pairs.add_argument("-o", "--output", required=True, metavar="OUT",
                       help="directory for the Parquet files (new, or the one of an interrupted run)")
    pairs.add_argument("--threads", type=_int_range(1, 4096, "threads"), metavar="N",
                       help="threads of each task (default 1: one per worker core)")
    _add_quiet(pairs)
    pairs.set_defaults(run=_commands.run_pairs, input_args=("collections",))

    align = _command(
        commands, "align", "align two sequences",
        "Local (Smith-Waterman, default) or global (Needleman-Wunsch) alignment with a linear gap "
        "score. QUERY and TARGET are FASTA files (their first record; '-' for standard input); "
        "literal sequences are given with --query-seq and --target-seq. Global mode scores end "
        "gaps like any other gap. With --strand both, the query's reverse complement is tried as "
        "well and the better-scoring strand is shown.",
        """
        kavrine align gene.fa genome_part.fa
        kavrine align --global --query-seq GATTACA --target-seq GATCACA
        kavrine align --strand both read.fa --target-seq ACGTTGCA
        """)
    align.add_argument("files", nargs="*", metavar="QUERY TARGET",
                       help="FASTA files: the query, then the target (either may be replaced by "
                       "--query-seq or --target-seq)")
    align.add_argument("--query-seq", metavar="SEQ", help="the query as literal letters")
    align.add_argument("--target-seq", metavar="SEQ", help="the target as literal letters")
    align.add_argument("--global", dest="global_", action="store_true", help="global alignment")
    align.add_argument("--strand", choices=("forward", "both"), default="forward",
                       help="forward (default) or both: also align the query's reverse complement")
    align.add_argument("--match", type=_int_range(*INT32, "match"), default=2, help="match score (default 2)")
    align.add_argument(
        "--mismatch", type=_int_range(*INT32, "mismatch"), default=-1, help="mismatch score (default -1)",
    )
    align.add_argument("--gap", type=_int_range(*INT32, "gap"), default=-2, help="score per gap column (default -2)")
    _add_output(align)
    align.set_defaults(run=_commands.run_align, input_args=("files",))

    profile = _command(
        commands, "profile", "canonical k-mer counts as JSON",
        "Canonical k-mer counts of a FASTA file (records joined by N) as compact JSON: decimal "
        "2-bit codes to counts, codes ascending.",
        """
        kavrine profile -k 5 genome.fa.gz -o genome.k5.json
        """)
    profile.add_argument("file", metavar="FILE", help="FASTA file, plain or compressed; '-' reads standard input")
    profile.add_argument("-k", type=_int_range(1, 32, "k"), default=21, help="k-mer length, 1 to 32 (default 21)")
    _add_output(profile)
    profile.set_defaults(run=_commands.run_profile, input_args=("file",))
    return parser


def _command_in(argv: Sequence[str], parser: argparse.ArgumentParser) -> Optional[str]:
    """The subcommand named in `argv`, if any (the first argument that is one)."""
    names: List[str] = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            names = list(action.choices)
    for arg in argv:
        if arg == "--":
            return None
        if arg in names:
            return arg
    return None


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one command; returns the exit status: 0, 2 for any error, 1 when standard output was
    closed early (a closed pipe), 130 after Ctrl-C, 143 after SIGTERM. `argv` None means the
    program's own arguments (the `kavrine` command)."""
    args_list = list(sys.argv[1:] if argv is None else argv)
    if _IMPORT_ERROR is not None:
        sys.stderr.write(f"{PROG}: error: the kavrine packages cannot be imported ({_IMPORT_ERROR})\n")
        return 2
    parser = build_parser()
    command = _command_in(args_list, parser)
    if isinstance(parser, _Parser):
        parser.command = command
    try:
        args = parser.parse_args(args_list)
    except SystemExit as exc:  # --help, --version, or a usage error already reported
        return exc.code if isinstance(exc.code, int) else 2
    prog = f"{PROG} {args.command}"
    status = _run(args, prog, program=argv is None)
    if _signals.abandoned():
        # Called from Python, a signal ended the wait for a compiled call that still runs in a
        # helper thread: nothing can stop it, so the process ends here too.
        _flush_all()
        os._exit(status)
    return status


_SIGNAL_WORDS = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated"}


def _run(args: argparse.Namespace, prog: str, program: bool) -> int:
    def end_now(signum: int) -> None:
        _outputs.remove_temporaries()
        _finish_error(f"{prog}: {_SIGNAL_WORDS[signal.Signals(signum)]}")
        _flush_all()
        os._exit(_signals.EXIT_STATUS[signal.Signals(signum)])

    with _signals.handled(end_now if program else None):
        try:
            return int(args.run(args, _commands.Context(prog, _input_names(args))))
        except CliError as exc:
            _finish_error(f"{prog}: error: {exc.message}")
            return 2
        except MemoryError:
            _finish_error(f"{prog}: error: not enough memory for this input")
            return 2
        except BrokenPipeError:
            _outputs.silence_stdout()
            return 1
        except KeyboardInterrupt:
            _finish_error(f"{prog}: interrupted")
            return _signals.EXIT_STATUS[signal.SIGINT]
        except _signals.Terminated:
            _finish_error(f"{prog}: terminated")
            return _signals.EXIT_STATUS[signal.SIGTERM]
        finally:
            _outputs.remove_temporaries()


def _input_names(args: argparse.Namespace) -> List[str]:
    """Every input the command was given: the values of the arguments its parser names in
    `input_args` (each command declares them next to its `run`), which no output may be."""
    names: List[str] = []
    for dest in args.input_args:
        value = getattr(args, dest)
        names.extend(value if isinstance(value, list) else [value])
    return names


def _flush_all() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass


def _finish_error(line: str) -> None:
    try:
        if line.endswith(("interrupted", "terminated")) and sys.stderr.isatty():
            line = "\n" + line  # after the terminal's ^C or a progress line
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
