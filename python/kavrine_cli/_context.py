"""What the subcommands share: the context of a run (its name for messages, warnings and progress
on standard error, its outputs), the sketches of the inputs and the comparisons run so that
Ctrl-C and SIGTERM are handled at once."""

from __future__ import annotations

import argparse
import sys
from typing import Any, BinaryIO, Callable, Optional, Sequence

import kavrine_sketch as ks

from . import _formats, _inputs, _outputs, _signals
from ._errors import reported
from ._progress import Progress

SPARSE_OPTIONS = "--max-distance, --max-pvalue or --top"


class Context:
    """What every command shares: its name for messages, warnings and progress on standard
    error, and its outputs, which are checked against `inputs` (the command's input arguments)."""

    def __init__(self, prog: str, inputs: Sequence[str] = ()) -> None:
        self.prog = prog
        self.outputs = _outputs.Outputs(inputs)

    def warn(self, text: str) -> None:
        sys.stderr.write(f"{self.prog}: warning: {text}\n")
        sys.stderr.flush()

    def show_warning(self, message: Any, category: Any, filename: str, lineno: int,
                     file: Any = None, line: Optional[str] = None) -> None:
        """warnings.showwarning for a run: the message as one warning line."""
        self.warn(str(message))

    def note(self, text: str) -> None:
        sys.stderr.write(f"{self.prog}: {text}\n")
        sys.stderr.flush()

    @staticmethod
    def progress(quiet: bool) -> Progress:
        return Progress(sys.stderr, Progress.wanted(sys.stderr, quiet))


def count(number: int, noun: str) -> str:
    if number == 1:
        return f"{number} {noun}"
    return f"{number} {noun}{'es' if noun.endswith(('s', 'sh', 'ch', 'x')) else 's'}"


def megabytes(size: int) -> str:
    return f"{size / 1e6:.1f} MB"


def write_bytes(out: BinaryIO, data: bytes) -> None:
    out.write(data)


def write_text(out: BinaryIO, text: str) -> None:
    out.write(text.encode("ascii"))
    out.write(b"\n")


# -- sketches of the inputs -------------------------------------------------------------------


def request(args: argparse.Namespace, reads: str = "fastq") -> _inputs.SketchRequest:
    """The sketch options given on the command line (each None when not given). `reads`: which
    inputs are read sets without -r (kavrine_sketch.sketch's `reads`): the FASTQ ones, or for
    `sketch` ("auto") every input once -m or -g is given, as in Mash."""
    return _inputs.SketchRequest(k=args.k, num_hashes=args.num_hashes, seed=args.seed,
                                 hash=args.hash, min_count=args.min_count,
                                 per_record=args.per_record, threads=args.threads,
                                 reads="all" if args.reads else reads,
                                 genome_size=args.genome_size)


def reading(progress: Progress) -> Callable[[ks.Progress], None]:
    def show(p: ks.Progress) -> None:
        files = f"{p.inputs_done}/{p.inputs_total} {'file' if p.inputs_total == 1 else 'files'}"
        progress.update(f"reading {files}: {megabytes(p.bytes_done)}, {progress.elapsed():.1f} s")

    return show


def summary(sketched: _inputs.Sketched) -> str:
    parts = []
    if sketched.files:
        parts.append(f"read {count(sketched.files, 'file')}, {megabytes(sketched.bytes_read)}")
    if sketched.collections:
        parts.append(f"loaded {count(sketched.collections, 'collection')}")
    return ", ".join(parts)


def sketched(args: argparse.Namespace, ctx: Context, progress: Progress,
             fmt: Optional[str] = None) -> _inputs.Sketched:
    """The collection of every input of `args.files` (sketched or loaded), with progress."""
    check = None if fmt is None else (lambda labels: _formats.check_labels(labels, fmt))
    result = _inputs.collect(args.files, request(args), ctx.warn, progress=reading(progress),
                             check_labels=check)
    progress.update(f"{summary(result)}, {progress.elapsed():.1f} s", force=True)
    return result


def compare(function: Callable[..., Any], what: str, *args: Any, **kwargs: Any) -> Any:
    """A kavrine_sketch comparison, waited for so that signals are handled at once; running out
    of memory names `what` was being computed."""
    with reported(memory=what):
        return _signals.wait_interruptibly(function, *args, **kwargs)


def params_text(col: ks.Collection, estimator: str) -> str:
    extra = f" min_count={col.min_count}" if col.min_count != 1 else ""
    return (f"estimator={estimator} seed={col.seed} hash={col.hash} k={col.k} "
            f"num_hashes={col.num_hashes}{extra}")
