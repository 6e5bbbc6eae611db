"""The `kavrine` command: the top-level parser, which gathers every subcommand's parser
(kavrine_cli.commands), and the top level that turns every failure into one line on standard
error."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import warnings
from typing import List, Optional, Sequence

from . import _signals
from ._options import PROG, Parser

try:
    import kavrine_sketch as ks

    from . import _errors, _inputs, _outputs
    from ._context import Context
    from .commands import COMMANDS
except ImportError as _missing:  # a broken installation: reported as one line by main()
    _IMPORT_ERROR: Optional[ImportError] = _missing
else:
    _IMPORT_ERROR = None


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="Fast DNA comparison: MinHash sketches and distances, trees, screens, "
        "alignments and k-mer profiles.",
        allow_abbrev=False,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {ks.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True
    for command in COMMANDS:
        command.add_parser(commands)
    parser.commands = tuple(commands.choices)
    return parser


def _command_in(argv: Sequence[str], parser: Parser) -> Optional[str]:
    """The subcommand named in `argv`, if any (the first argument that is one)."""
    for arg in argv:
        if arg == "--":
            return None
        if arg in parser.commands:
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
    parser.command = _command_in(args_list, parser)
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
            with _errors.reported():  # every failure to report becomes a CliError
                _inputs.expand_inputs(args)
                ctx = Context(prog, _input_names(args))
                with warnings.catch_warnings():
                    # kavrine_sketch's warnings, each as one warning line (restored afterwards)
                    warnings.simplefilter("always", ks.SketchWarning)
                    warnings.showwarning = ctx.show_warning
                    return int(args.run(args, ctx))
        except _errors.CliError as exc:
            _finish_error(f"{prog}: error: {exc.message}")
            return 2
        except BrokenPipeError:
            _outputs.silence_stdout()
            return 1
        except KeyboardInterrupt as exc:  # Ctrl-C, or SIGTERM (Terminated) when called from Python
            signum = signal.SIGTERM if isinstance(exc, _signals.Terminated) else signal.SIGINT
            _finish_error(f"{prog}: {_SIGNAL_WORDS[signum]}")
            return _signals.EXIT_STATUS[signum]
        finally:
            _outputs.remove_temporaries()


def _input_names(args: argparse.Namespace) -> List[str]:
    """Every input the command was given: the values of the arguments its parser names in
    `input_args` (each command declares them next to its `run`), which no output may be."""
    names: List[str] = []
    for dest in args.input_args:
        value = getattr(args, dest)
        if value is not None:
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
