"""Ctrl-C and SIGTERM during a command: both become exceptions in the main thread, so that every
`finally` runs (temporary files are removed) before the command exits with 130 or 143."""

from __future__ import annotations

import signal
import threading
from types import FrameType
from contextlib import contextmanager
from typing import Any, Callable, Dict, Iterator, Optional, Union

Handler = Union[Callable[[int, Optional[FrameType]], Any], int, signal.Handlers, None]


class Terminated(BaseException):
    """SIGTERM arrived; like KeyboardInterrupt, it is not an Exception, so no handler of errors
    swallows it on its way to the command's top level."""


EXIT_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}


def _handle(signum: int, frame: Optional[FrameType]) -> None:
    # A second signal while the first one's cleanup runs would cut that cleanup short: from now on
    # both are ignored (the command is ending anyway).
    for number in EXIT_STATUS:
        signal.signal(number, signal.SIG_IGN)
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Terminated(signum)


@contextmanager
def handled() -> Iterator[None]:
    """Within this context (main thread only), SIGINT raises KeyboardInterrupt and SIGTERM raises
    Terminated; the previous handlers come back afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous: Dict[signal.Signals, Handler] = {}
    for number in EXIT_STATUS:
        previous[number] = signal.signal(number, _handle)
    try:
        yield
    finally:
        for restored, handler in previous.items():
            signal.signal(restored, handler if handler is not None else signal.SIG_DFL)


@contextmanager
def deferred() -> Iterator[None]:
    """SIGINT and SIGTERM wait until the end of this block (so that a temporary file is never
    created without being recorded for removal)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, set(EXIT_STATUS))
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
