"""The errors of the command line: every failure a user can act on becomes one line on standard
error and exit status 2. `describe` is the one place that says how each kind of failure reads."""

from __future__ import annotations

from contextlib import contextmanager
from typing import Iterator, Optional

import kavrine_sketch as ks


class CliError(Exception):
    """A failure the user can act on; its text is printed alone on standard error."""

    def __init__(self, message: str) -> None:
        super().__init__(" ".join(message.split("\n")))
        self.message = str(self.args[0])


def _is_internal_failure(exc: BaseException) -> bool:
    """kavrine's internal failure: a class the `kavrine` module creates and does not export, derived
    from BaseException (its contract, frozen), so it is recognised by its name."""
    kind = type(exc)
    return isinstance(exc, ks.InternalError) or (
        kind.__module__ == "kavrine" and kind.__name__ == "InternalFailure")


def describe(exc: BaseException, source: Optional[str] = None, memory: str = "this input",
             reading: bool = True, unnamed: Optional[str] = None,
             overflow: Optional[str] = None) -> Optional[str]:
    """The one line that reports `exc`, or None when it is no error to report (an interruption,
    an exit, a bug in this program, which keeps its traceback).

    source: the input the failing call was about: an OSError without a file name is about it, and
        a message that does not start with its name gets the name in front.
    memory: what there was not enough memory for.
    reading: an OSError is a failure to read ("NAME: cannot read: reason"), else "NAME: reason".
    unnamed: the NAME of an OSError without a file name (default: `source`, else "input").
    overflow: advice after an OverflowError's text (arithmetic that left its range); without it,
        an OverflowError is not reported here.
    """
    if isinstance(exc, CliError):
        return exc.message
    if isinstance(exc, MemoryError):
        return f"not enough memory for {memory}"
    if _is_internal_failure(exc):
        return f"internal failure in kavrine: {exc}"
    if isinstance(exc, BrokenPipeError):
        return None  # standard output closed early: the command ends quietly (exit status 1)
    if isinstance(exc, OSError):
        where = str(exc.filename) if exc.filename is not None else (unnamed or source or "input")
        reason = exc.strerror or str(exc)
        return f"{where}: cannot read: {reason}" if reading else f"{where}: {reason}"
    if isinstance(exc, (ks.Error, ValueError)):
        message = str(exc)
        if source is not None and not message.startswith(source):
            message = f"{source}: {message}"
        return message
    if isinstance(exc, OverflowError) and overflow is not None:
        return f"{exc}: {overflow}"
    return None


@contextmanager
def reported(source: Optional[str] = None, memory: str = "this input", reading: bool = True,
             unnamed: Optional[str] = None, overflow: Optional[str] = None) -> Iterator[None]:
    """Failures inside the block become a CliError as `describe` words them with this context;
    anything else (an interruption, an exit, a bug) passes unchanged."""
    try:
        yield
    # The one `except BaseException` of the command line's error handling: kavrine's internal
    # failure derives from BaseException (the module's contract, which stays), so `except
    # Exception` would miss it. describe() gives None for the rest (KeyboardInterrupt and its
    # Terminated, SystemExit, GeneratorExit), which goes on unchanged.
    except BaseException as exc:  # noqa: B036
        message = describe(exc, source, memory, reading, unnamed, overflow)
        if message is None or isinstance(exc, CliError):
            raise
        raise CliError(message) from None
