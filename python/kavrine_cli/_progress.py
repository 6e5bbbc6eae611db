"""Progress on standard error for long runs: one line rewritten in place, only on a terminal."""

from __future__ import annotations

import threading
import time
from typing import Callable, TextIO, final

# Runs shorter than this stay silent even on a terminal.
DELAY = 1.0
INTERVAL = 0.2


class Progress:
    def __init__(self, stream: TextIO, enabled: bool, delay: float | None = None) -> None:
        self.stream = stream
        self.enabled = enabled
        self.delay = DELAY if delay is None else delay
        self.start = time.monotonic()
        self.last = -1.0
        self.shown = False
        self.text = ""
        self._lock = threading.Lock()

    @staticmethod
    def wanted(stream: TextIO, quiet: bool) -> bool:
        isatty = getattr(stream, "isatty", None)
        return not quiet and callable(isatty) and bool(isatty())

    def elapsed(self) -> float:
        return time.monotonic() - self.start

    def update(self, text: str, force: bool = False) -> None:
        """Shows `text` once the run has lasted `delay`, at most every INTERVAL seconds."""
        if not self.enabled:
            return
        with self._lock:
            self.text = text
            now = self.elapsed()
            if now < self.delay or (not force and now - self.last < INTERVAL):
                return
            self.last = now
            self.stream.write("\r\x1b[K" + text)
            self.stream.flush()
            self.shown = True

    def ticking(self, describe: Callable[[float], str]) -> _Ticker:
        """A context in which `describe(elapsed)` is shown every INTERVAL seconds."""
        return _Ticker(self, describe)

    def finish(self, text: str) -> None:
        """Ends the progress line with `text` when anything was shown."""
        if not self.enabled:
            return
        with self._lock:
            if self.shown:
                self.stream.write("\r\x1b[K" + text + "\n")
                self.stream.flush()
            self.shown = False


@final
class _Ticker:
    def __init__(self, progress: Progress, describe: Callable[[float], str]) -> None:
        self.progress = progress
        self.describe = describe
        self.stop = threading.Event()
        self.thread: threading.Thread | None = None

    def _run(self) -> None:
        while not self.stop.wait(INTERVAL):
            self.progress.update(self.describe(self.progress.elapsed()))

    def __enter__(self) -> _Ticker:
        if self.progress.enabled:
            self.thread = threading.Thread(target=self._run, name="kavrine-progress", daemon=True)
            self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        if self.thread is not None:
            self.thread.join()
