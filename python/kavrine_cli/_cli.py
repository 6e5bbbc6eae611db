"""The `kavrine` command: dist, tree, align and profile over FASTA files."""

from __future__ import annotations

import argparse
import os
import sys
from types import ModuleType
from typing import Any, Callable, NoReturn, Sequence

from . import _alignment_view, _inputs, _outputs, _plot, _tree
from ._errors import CliError
from ._progress import Progress

PROG = "kavrine"
THREADS_VARIABLE = "KAVRINE_NUM_THREADS"
INT32 = (-(2**31), 2**31 - 1)


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error, exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {' '.join(message.split())}\n")


def _int_range(low: int, high: int | None, what: str) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be a whole number, got {text!r}") from None
        if value < low or (high is not None and value > high):
            bound = f"from {low} to {high}" if high is not None else f"at least {low}"
            raise argparse.ArgumentTypeError(f"{what} must be {bound}, got {value}")
        return value

    parse.__name__ = what
    return parse


def _add_output(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help="write to FILE (through a temporary file, renamed when complete) instead of "
        "standard output",
    )


def _add_matrix_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "files", nargs="+", metavar="FILE",
        help="FASTA file, plain or compressed with gzip, bzip2 or xz; '-' reads standard input",
    )
    parser.add_argument(
        "--per-record", action="store_true",
        help="one row per FASTA record, labelled by its id (default: one row per file, labelled "
        "by the file name as given, its records joined by a single N)",
    )
    parser.add_argument(
        "--metric", choices=("mash", "jaccard"), default="mash",
        help="Mash distance (default) or Jaccard distance 1 - J",
    )
    parser.add_argument("-k", type=_int_range(1, 32, "k"), default=21, help="k-mer length, 1 to 32 (default 21)")
    parser.add_argument(
        "-s", "--num-hashes", type=_int_range(1, None, "num-hashes"), default=1024, metavar="N",
        help="sketch size (default 1024)",
    )
    parser.add_argument(
        "--threads", type=_int_range(1, None, "threads"), metavar="N",
        help=f"worker threads for the pairwise stage (sets {THREADS_VARIABLE}; default: all CPUs)",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
    _add_output(parser)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Fast DNA comparison: MinHash distance matrices, trees, alignments, k-mer profiles.",
        allow_abbrev=False,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    dist = commands.add_parser(
        "dist", help="distance matrix of FASTA files or records", allow_abbrev=False,
        description="Distance matrix of FASTA files (or of their records) from MinHash sketches.",
    )
    _add_matrix_options(dist)
    dist.add_argument(
        "--format", choices=_outputs.FORMATS, default="tsv",
        help="tsv or csv: square matrix with labels; phylip: lower triangle as `mash triangle` "
        "writes it; json: labels and upper triangle; npy: NumPy array (no labels). Default tsv",
    )
    dist.add_argument(
        "--plot", metavar="FILE.png",
        help="also draw a clustered heat map with dendrograms (.png, .svg or .pdf; needs "
        "matplotlib and SciPy: pip install 'kavrine[plot]')",
    )
    dist.set_defaults(run=_run_dist)

    tree = commands.add_parser(
        "tree", help="UPGMA tree in Newick", allow_abbrev=False,
        description="Average-linkage (UPGMA) tree of the distance matrix, in Newick, with branch "
        "lengths half the merge distances. Uses SciPy when installed, else a built-in UPGMA.",
    )
    _add_matrix_options(tree)
    tree.set_defaults(run=_run_tree)

    align = commands.add_parser(
        "align", help="align two sequences", allow_abbrev=False,
        description="Local (Smith-Waterman, default) or global (Needleman-Wunsch) alignment with a "
        "linear gap score. QUERY and TARGET are FASTA files (their first record), '-' for "
        "standard input, or literal sequences of letters.",
    )
    align.add_argument("query", metavar="QUERY")
    align.add_argument("target", metavar="TARGET")
    align.add_argument("--global", dest="global_", action="store_true", help="global alignment")
    align.add_argument("--match", type=_int_range(*INT32, "match"), default=2, help="match score (default 2)")
    align.add_argument(
        "--mismatch", type=_int_range(*INT32, "mismatch"), default=-1, help="mismatch score (default -1)",
    )
    align.add_argument("--gap", type=_int_range(*INT32, "gap"), default=-2, help="score per gap column (default -2)")
    _add_output(align)
    align.set_defaults(run=_run_align)

    profile = commands.add_parser(
        "profile", help="canonical k-mer counts as JSON", allow_abbrev=False,
        description="Canonical k-mer counts of a FASTA file (records joined by N) as compact JSON: "
        "decimal 2-bit codes to counts, codes ascending.",
    )
    profile.add_argument("file", metavar="FILE", help="FASTA file, plain or compressed; '-' reads standard input")
    profile.add_argument("-k", type=_int_range(1, 32, "k"), default=21, help="k-mer length, 1 to 32 (default 21)")
    _add_output(profile)
    profile.set_defaults(run=_run_profile)
    return parser


def _version() -> str:
    try:
        return str(_kavrine().__version__)
    except CliError:
        return "(extension module missing)"


def _kavrine() -> ModuleType:
    try:
        import kavrine
    except ImportError as exc:
        raise CliError(f"the kavrine extension module cannot be imported ({exc})") from None
    return kavrine


def _call(function: Callable[..., Any], *args: Any) -> Any:
    """Calls a module function; its failures become one-line errors."""
    try:
        return function(*args)
    except MemoryError:
        raise CliError("not enough memory for this input") from None
    except OSError as exc:
        raise CliError(f"the module could not read the input: {exc}") from None
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # noqa: BLE001 - the module's internal failure derives from BaseException
        raise CliError(f"internal failure in kavrine: {exc}") from None


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" + ("" if number == 1 else "s")


def _megabytes(count: int) -> str:
    return f"{count / 1e6:.1f} MB"


def _matrix(args: argparse.Namespace) -> _outputs.Matrix:
    """Reads the inputs and computes the labelled distance matrix."""
    kavrine = _kavrine()
    _inputs.check_stdin_once(args.files)
    progress = Progress(sys.stderr, Progress.wanted(sys.stderr, args.quiet))
    chunks: list[bytes] = []
    total = 0
    sequences = 0
    for index, name in enumerate(args.files):
        progress.update(f"reading {index + 1}/{len(args.files)}: {_megabytes(total)}, {progress.elapsed():.1f} s")
        fasta = _inputs.load_fasta(name)
        total += len(fasta.data)
        if args.per_record:
            chunks.append(fasta.from_first_record())
            sequences += fasta.records
        else:
            # The header is a row number: file names may hold white space, which would cut an id.
            chunks.append(b">%d\n" % index + fasta.joined_lines() + b"\n")
            sequences += 1
        del fasta
    text = b"".join(chunks)
    del chunks
    read_summary = f"read {_count(len(args.files), 'file')}, {_megabytes(total)}"
    progress.update(read_summary + f", {progress.elapsed():.1f} s", force=True)

    if args.threads is not None:
        # The module's worker pool reads this once, when the first matrix call creates it.
        os.environ[THREADS_VARIABLE] = str(args.threads)
    function = kavrine.mash_matrix if args.metric == "mash" else kavrine.jaccard_matrix
    started = progress.elapsed()
    with progress.ticking(lambda t: f"{read_summary}; sketching and comparing {_count(sequences, 'sequence')}: {t - started:.1f} s"):
        result = _call(function, text, args.k, args.num_hashes)
    del text
    labels = None if args.per_record else list(args.files)
    matrix = _outputs.Matrix.from_module(result, labels)
    progress.finish(f"{read_summary}; {matrix.n}x{matrix.n} matrix in {progress.elapsed():.1f} s")
    return matrix


def _metric_title(args: argparse.Namespace, n: int) -> str:
    metric = "Mash" if args.metric == "mash" else "Jaccard"
    return f"{metric} distances, k={args.k}, {args.num_hashes} hashes, {_count(n, 'sequence')}"


def _run_dist(args: argparse.Namespace) -> int:
    plot_format = _plot.check_plot_path(args.plot) if args.plot else None
    if args.format == "npy" and (args.output in (None, "-")) and sys.stdout.isatty():
        raise CliError("refusing to write binary .npy data to a terminal; use -o FILE")
    matrix = _matrix(args)
    payload = _outputs.FORMATTERS[args.format](matrix)
    _outputs.emit(payload, args.output, binary=args.format == "npy")
    if args.plot and plot_format is not None:
        _plot.heat_map(matrix, args.plot, plot_format, _metric_title(args, matrix.n))
    return 0


def _run_tree(args: argparse.Namespace) -> int:
    matrix = _matrix(args)
    z = _tree.linkage(matrix.condensed, matrix.n, use_scipy=_tree.scipy_available())
    _outputs.emit((_tree.newick(z, matrix.labels) + "\n").encode("utf-8", "surrogateescape"), args.output)
    return 0


def _run_align(args: argparse.Namespace) -> int:
    kavrine = _kavrine()
    _inputs.check_stdin_once([args.query, args.target])
    query_name, query = _inputs.sequence_argument(args.query, "query")
    target_name, target = _inputs.sequence_argument(args.target, "target")
    function = kavrine.align_global if args.global_ else kavrine.align_local
    result = _call(function, query, target, args.match, args.mismatch, args.gap)
    text = _alignment_view.render(
        result,
        "global" if args.global_ else "local",
        (query_name, target_name),
        (len(query), len(target)),
        (args.match, args.mismatch, args.gap),
    )
    _outputs.emit(text.encode("utf-8", "surrogateescape"), args.output)
    return 0


def _run_profile(args: argparse.Namespace) -> int:
    kavrine = _kavrine()
    fasta = _inputs.load_fasta(args.file)
    sequence = fasta.joined_sequence()
    del fasta
    text = _call(kavrine.kmer_profile_json, sequence, args.k)
    _outputs.emit((text + "\n").encode("ascii"), args.output)
    return 0


def _silence_stdout() -> None:
    """After a closed pipe (`kavrine dist ... | head`), send what is left to /dev/null so that the
    interpreter's final flush does not fail again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; returns the exit status (0, 2 for any error, 1 for a closed pipe)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help, --version, or a usage error already reported
        return exc.code if isinstance(exc.code, int) else 2
    prog = f"{PROG} {args.command}"
    try:
        return int(args.run(args))
    except CliError as exc:
        sys.stderr.write(f"{prog}: error: {exc.message}\n")
        return 2
    except KeyboardInterrupt:
        sys.stderr.write(f"\n{prog}: interrupted\n")
        return 130
    except BrokenPipeError:
        _silence_stdout()
        return 1
