"""Ctrl-C and SIGTERM during a command: the `kavrine` program removes its temporary files and
exits at once from the signal handler (130 or 143); called from Python, main() gets the signal as
an exception in the main thread instead (KeyboardInterrupt, or its subclass Terminated), so that
every `finally` runs before it returns."""

from __future__ import annotations

import signal
import threading
from types import FrameType
from contextlib import contextmanager
from typing import Any, Callable, Dict, Iterator, Optional, Set, TypeVar, Union

T = TypeVar("T")
Handler = Union[Callable[[int, Optional[FrameType]], Any], int, signal.Handlers, None]


class Terminated(KeyboardInterrupt):
    """SIGTERM arrived. A KeyboardInterrupt (an interruption, only its signal differs): not an
    Exception, so no handler of errors swallows it on its way to the command's top level, and
    whatever lets Ctrl-C through lets it through too."""


EXIT_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}


class _Deferral:
    """How many `deferred` blocks the main thread is in, and a signal that arrived meanwhile."""

    depth = 0
    pending: Optional[int] = None


@contextmanager
def handled(on_signal: Optional[Callable[[int], None]] = None) -> Iterator[None]:
    """Within this context (main thread only), SIGINT and SIGTERM first call `on_signal(signum)`
    when given (the program passes one that cleans up and ends the process: unwinding an exception
    through whatever library code was running, a thread pool holding its locks for instance, could
    hang), then raise KeyboardInterrupt or Terminated. The previous handlers come back
    afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handle(signum: int, frame: Optional[FrameType]) -> None:
        if _Deferral.depth:
            # Inside a `deferred` block: handled when the block ends.
            if _Deferral.pending is None:
                _Deferral.pending = signum
            return
        # A second signal while the first one's cleanup runs would cut that cleanup short: from
        # now on both are ignored (the command is ending anyway).
        for number in EXIT_STATUS:
            signal.signal(number, signal.SIG_IGN)
        if on_signal is not None:
            on_signal(signum)
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Terminated(signum)

    previous: Dict[signal.Signals, Handler] = {}
    for number in EXIT_STATUS:
        previous[number] = signal.signal(number, handle)
    try:
        yield
    finally:
        for restored, handler in previous.items():
            signal.signal(restored, handler if handler is not None else signal.SIG_DFL)


@contextmanager
def deferred() -> Iterator[None]:
    """SIGINT and SIGTERM wait until the end of this block (so that a temporary file is never
    created without being recorded for removal). Blocking them in this thread is not enough: the
    kernel then hands them to another thread (a worker of the pool), and the interpreter still
    runs the handler here at the next instruction; so the handler also sees the block and leaves
    the signal pending, and the block's end raises it again."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, set(EXIT_STATUS))
    _Deferral.depth += 1
    try:
        yield
    finally:
        _Deferral.depth -= 1
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        if _Deferral.depth == 0 and _Deferral.pending is not None:
            signum, _Deferral.pending = _Deferral.pending, None
            signal.raise_signal(signum)


# Calls still running in a helper thread after a signal ended the wait for them (the events that
# their threads set when done).
_ABANDONED: Set[threading.Event] = set()


def wait_interruptibly(function: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    """Runs `function` (a compiled call that releases the interpreter lock and cannot itself be
    interrupted, such as a kavrine_sketch comparison) in a helper thread while the main thread
    waits, so that Ctrl-C and SIGTERM are handled at once. When a signal ends the wait, the call
    keeps running in its thread until the process exits (see `abandoned`)."""
    outcome: Dict[str, Any] = {}
    done = threading.Event()

    def run() -> None:
        try:
            outcome["value"] = function(*args, **kwargs)
        # Whatever ends the call, kavrine's internal failure (a BaseException) included, is handed
        # to the waiting thread, which raises it: nothing may end this helper thread unseen.
        except BaseException as exc:  # noqa: BLE001
            outcome["error"] = exc
        finally:
            done.set()

    _ABANDONED.add(done)
    threading.Thread(target=run, name="kavrine-compare", daemon=True).start()
    # An event, not Thread.join: a join that a signal handler interrupts can mark a running thread
    # as finished (CPython 3.11).
    while not done.wait(0.05):
        pass
    _ABANDONED.discard(done)
    if "error" in outcome:
        raise outcome["error"]
    value: T = outcome["value"]
    return value


def abandoned() -> bool:
    """Whether a call left behind by an interruption is still running."""
    return any(not done.is_set() for done in _ABANDONED)
