"""The options that several subcommands share, each defined once, and the parser class whose errors
are one line naming the subcommand."""

from __future__ import annotations

import argparse
import textwrap
from typing import Any, Callable, NoReturn, Optional, Protocol, Tuple

PROG = "kavrine"
INT32 = (-(2**31), 2**31 - 1)
INPUTS_HELP = (
    "FASTA or FASTQ file (plain, gzip, bzip2, xz or zstd, recognised by content), a folder (its "
    "FASTA and FASTQ files), a collection saved by `kavrine sketch` or sourmash signatures, or "
    "'-' for standard input"
)
SEQUENCES_HELP = INPUTS_HELP.split(", a collection")[0] + ", or '-'"



class Commands(Protocol):
    """What add_subparsers() returns, as the commands use it."""

    def add_parser(self, name: str, **kwargs: Any) -> Any: ...


class Options(Protocol):
    """A parser or a group of its options."""

    def add_argument(self, *args: Any, **kwargs: Any) -> Any: ...


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error, exit status 2. The top
    level names the subcommand in its errors when one was given (`kavrine dist: error: ...`)."""

    command: Optional[str] = None
    # The names of the subcommands (set by the top-level parser's builder).
    commands: Tuple[str, ...] = ()

    def error(self, message: str) -> NoReturn:
        prog = self.prog if self.command is None else f"{PROG} {self.command}"
        self.exit(2, f"{prog}: error: {' '.join(message.split())}\n")


def int_range(low: int, high: int, what: str) -> Callable[[str], int]:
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


def fraction(what: str) -> Callable[[str], float]:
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


def add_command(commands: Commands, name: str, summary: str, description: str,
                example: str) -> Parser:
    """A subcommand's parser: its description filled to 92 columns, its examples as the epilog."""
    paragraphs = [textwrap.fill(" ".join(p.split()), 92) for p in description.split("\n\n")]
    lines = textwrap.dedent(example).strip("\n")
    parser: Parser = commands.add_parser(
        name, help=summary, allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter,
        description="\n\n".join(paragraphs),
        epilog=("examples:\n" if "\n" in lines else "example:\n") + textwrap.indent(lines, "  "),
    )
    return parser


def add_inputs(parser: argparse.ArgumentParser, dest: str, metavar: str, help: str,
               folders: bool = True) -> None:
    """The inputs of a command that takes a list of them: the arguments `dest` and -l /
    --from-file LIST, more of them listed in files (a folder among either stands for its
    FASTA/FASTQ files when `folders`); expanded once, before the command runs
    (kavrine_cli._inputs.expand_inputs), which requires at least one."""
    parser.add_argument(dest, nargs="*", metavar=metavar, help=help)
    parser.add_argument(
        "-l", "--from-file", action="append", default=[], metavar="LIST",
        help="also read the inputs listed in LIST, one path a line (as Mash's -l: paths as "
        "written, relative to the current folder; blank lines skipped), after those given as "
        "arguments; may be repeated",
    )
    parser.set_defaults(listed_inputs=dest, listed_metavar=metavar, folder_inputs=folders)


def add_output(parser: argparse.ArgumentParser, what: str = "the result") -> None:
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help=f"write {what} to FILE instead of standard output ('-'); a regular file is replaced "
        "only once complete, a device, FIFO or /dev/fd/N is written in place",
    )


def add_quiet(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")


def add_threads(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--threads", type=int_range(1, 4096, "threads"), metavar="N",
        help="worker threads, 1 to 4096 (default: KAVRINE_NUM_THREADS, else every CPU)",
    )


MIN_COUNT_FASTQ_HELP = (
    "in FASTQ inputs (read sets) keep only k-mers seen at least N times, dropping sequencing "
    "errors; FASTA inputs (genomes) keep every k-mer")
GENOME_SIZE_HELP = (
    "the genome size stored as the length of read sets' sketches, which their p-values use "
    "(as Mash's -g; default: estimated from the sketch as Mash does)")


def add_read_options(parser: Options, min_count_help: str = MIN_COUNT_FASTQ_HELP) -> None:
    """-m and -g: how read sets are sketched."""
    parser.add_argument(
        "-m", "--min-count", type=int_range(1, 2**63 - 1, "min-count"), metavar="N",
        help=min_count_help)
    parser.add_argument(
        "-g", "--genome-size", type=int_range(1, 2**64 - 1, "genome-size"), metavar="N",
        help=GENOME_SIZE_HELP)


def add_sketch_options(parser: argparse.ArgumentParser, every_input_filtered: bool = False) -> None:
    """The sketch parameters. `every_input_filtered`: -m makes every input a read set (sketch,
    as Mash's -m); otherwise it filters FASTQ inputs only (dist, beside genomes)."""
    group = parser.add_argument_group(
        "sketch parameters (default k 21, seed 42, hash kavrine, 1024 hashes; with --hash "
        "murmur3, 1000 hashes as Mash; with saved collections among the inputs, theirs)")
    group.add_argument("-k", type=int_range(1, 32, "k"), help="k-mer length, 1 to 32")
    group.add_argument(
        "-s", "--num-hashes", type=int_range(1, 2**32, "num-hashes"), metavar="N",
        help="sketch size, 1 to 4294967296 (default 1024; 1000 with --hash murmur3)",
    )
    group.add_argument(
        "--seed", type=int_range(0, 2**64 - 1, "seed"),
        help="hash seed: 0 to 2^64-1 (with --hash murmur3, 0 to 2^32-1; Mash's default is 42)",
    )
    group.add_argument(
        "--hash", choices=("kavrine", "murmur3"),
        help="kavrine (fast, seeded) or murmur3 (MurmurHash3, the hash of Mash and sourmash: "
        "sketches and distances equal Mash's)",
    )
    if every_input_filtered:
        add_read_options(group, "keep only k-mers seen at least N times (read sets: drops "
                         "sequencing errors); with -m every input is a read set, as Mash's -m")
    else:
        add_read_options(group, MIN_COUNT_FASTQ_HELP + " (with -r, every input)")
    group.add_argument(
        "-r", "--reads", action="store_true",
        help="every input is a read set, FASTA too (as Mash's -r; FASTQ inputs always are): its "
        "sketch's length is the genome size (-g, or estimated)")
    add_per_record(group)


def add_collection_format(parser: argparse.ArgumentParser) -> None:
    """--format of the commands that write a collection."""
    import kavrine_sketch as ks

    parser.add_argument(
        "--format", choices=ks.SAVE_FORMATS, default="ksk",
        help="ksk: kavrine's collection file (default); msh: a Mash sketch file that mash dist, "
        "info and paste read; sig: sourmash signatures, packed as sourmash packs them for the "
        "output's suffix (.zip a zip, .gz gzipped JSON, else JSON). msh and sig hold --hash "
        "murmur3 sketches only (sig: k 17 or more)",
    )


def check_collection_format(fmt: str, params: Any, output: str, warn: Callable[[str], None]) -> None:
    """Before any work: warns when a name made for Mash (.msh) gets kavrine's collection file,
    which Mash cannot read (the format is chosen by --format only), and refuses parameters the
    format cannot hold, by the format's own checks run on no sketch of these parameters."""
    if fmt == "ksk" and output.lower().endswith(".msh"):
        warn(f"{output}: written as a kavrine collection (--format ksk), which mash cannot read; "
             "--format msh writes a Mash sketch file")
    if fmt != "ksk":
        import numpy as np

        import kavrine_sketch as ks

        empty = np.zeros(0, dtype=np.uint64)
        collection_bytes(ks.Collection([], empty, np.zeros(1, dtype=np.uint64), empty, **params), fmt,
                         output)


def collection_bytes(col: Any, fmt: str, output: str) -> bytes:
    """The bytes of `col` in format `fmt` for the file `output` (signatures packed as sourmash
    packs them for its suffix); what the format refuses, as one line."""
    import kavrine_sketch as ks

    from ._errors import reported

    with reported():
        return bytes(col.to_bytes(fmt, ks.signature_packing(output) if fmt == "sig" else None))


def add_per_record(parser: Options) -> None:
    parser.add_argument(
        "--per-record", action="store_true",
        help="one sketch per record, labelled by its id (default: one per file, labelled by the "
        "file name as given; no k-mer spans two records)",
    )


def add_estimator(parser: argparse.ArgumentParser, default: str = "mash") -> None:
    # Imported here: the top level imports this module before it knows whether kavrine_sketch
    # imports at all (it reports a broken installation as one line).
    import kavrine_sketch as ks

    parser.add_argument(
        "--estimator", choices=ks.ESTIMATORS, default=default,
        help="mash: Mash's distance (default); jaccard: 1 - J; containment: 1 - the share of the "
        "row's sketch found in the column's; bounded-walk-mash / bounded-walk-jaccard: the "
        "estimates of the kavrine module's matrix functions",
    )


def add_metric(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--metric", choices=("mash", "jaccard"), dest="estimator",
        help="the same as --estimator mash or jaccard (kept for older scripts)",
    )


def add_filters(parser: argparse.ArgumentParser, top_help: str) -> None:
    parser.add_argument(
        "--max-distance", type=fraction("max-distance"), metavar="D",
        help="keep only pairs at distance D or less (sparse output)",
    )
    parser.add_argument(
        "--max-pvalue", type=fraction("max-pvalue"), metavar="P",
        help="keep only pairs with a p-value of P or less (sparse output)",
    )
    parser.add_argument("--top", type=int_range(1, 2**31 - 1, "top"), metavar="K", help=top_help)
