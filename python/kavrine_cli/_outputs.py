"""Where results go: every output of a command is checked before any work starts and written only
once everything has succeeded.

A regular file, or a path that does not exist yet, is written to a temporary file in the same
directory and renamed over the path when complete: it is never seen half-written, and a failed run
leaves it as it was. Everything else is written in place, because renaming over it would replace it
with a regular file: character devices (/dev/null), FIFOs, and the descriptors named by /dev/stdout,
/dev/stderr and /dev/fd/N (a shell's `>(...)`), which are written through the descriptor itself. A
symbolic link is followed: its target is what gets written (through a temporary file next to the
target when that is a regular file).

An output that is the same file as one of the command's inputs (the same device and inode, whether
named through a symbolic link or a hard link) is refused before any work: writing it would replace
the input with the result.
"""

from __future__ import annotations

import errno
import io
import os
import re
import stat
import sys
from contextlib import ExitStack, contextmanager
from typing import BinaryIO, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple

import kavrine_sketch as ks

from . import _signals
from ._errors import CliError

STDOUT = "-"
STDIN = "-"
# Paths that name an open descriptor of this process rather than a file.
_DESCRIPTOR_PATH = re.compile(r"/(?:dev/fd|proc/self/fd|proc/%d/fd)/(\d+)\Z" % os.getpid())
_STANDARD = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}
_MAX_LINKS = 40

Writer = Callable[[BinaryIO], None]

# Temporary files that exist right now: the signal handler of the program, which ends the process
# at once (no `finally` runs), removes them.
_LIVE: Set[str] = set()


def remove_temporaries() -> None:
    for path in sorted(_LIVE):
        try:
            os.unlink(path)
        except OSError:
            pass
        _LIVE.discard(path)


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


class Target:
    """One output: `kind` is "fd" (an open descriptor, standard output included), "device" (a
    character or block device, FIFO or socket, opened and written in place) or "file" (a regular
    file or a new path, written through a temporary file next to `path`)."""

    def __init__(self, given: Optional[str], option: str, binary: bool) -> None:
        self.given = given
        self.option = option
        self.binary = binary
        self.kind = "fd"
        self.fd = 1
        self.path = ""
        self._resolve()

    @property
    def shown(self) -> str:
        """How messages name this output."""
        return "standard output" if self.given in (None, STDOUT) else str(self.given)

    def fail(self, reason: str) -> CliError:
        return CliError(f"{self.shown}: cannot write: {reason}")

    def _resolve(self) -> None:
        if self.given in (None, STDOUT):
            self._use_descriptor(1)
            return
        path = _follow_links(str(self.given), self)
        if isinstance(path, int):
            self._use_descriptor(path)
            return
        self.path = path
        try:
            info = os.stat(path)
        except FileNotFoundError:
            self.kind = "file"
            self._check_directory()
            return
        except OSError as exc:
            raise self.fail(_reason(exc)) from None
        if stat.S_ISDIR(info.st_mode):
            raise self.fail("Is a directory")
        if stat.S_ISREG(info.st_mode):
            self.kind = "file"
            self._check_directory()
            if not os.access(path, os.W_OK):
                raise self.fail("Permission denied")
            return
        self.kind = "device"
        if not os.access(path, os.W_OK):
            raise self.fail("Permission denied")
        if self.binary and stat.S_ISCHR(info.st_mode) and _is_terminal_path(path):
            raise self._terminal()

    def _use_descriptor(self, fd: int) -> None:
        self.kind = "fd"
        self.fd = fd
        if fd == 1 and hasattr(sys.stdout, "buffer"):
            isatty = getattr(sys.stdout, "isatty", None)
            if self.binary and callable(isatty) and isatty():
                raise self._terminal()
            return
        try:
            os.fstat(fd)
        except OSError as exc:
            raise self.fail(_reason(exc)) from None
        if self.binary and os.isatty(fd):
            raise self._terminal()

    def _terminal(self) -> CliError:
        where = "standard output" if self.fd == 1 and self.kind == "fd" else self.shown
        return CliError(f"refusing to write binary data to a terminal ({where}); use {self.option} FILE")

    def _check_directory(self) -> None:
        directory = os.path.dirname(self.path) or "."
        try:
            info = os.stat(directory)
        except OSError as exc:
            raise self.fail(_reason(exc)) from None
        if not stat.S_ISDIR(info.st_mode):
            raise self.fail("Not a directory")
        if not os.access(directory, os.W_OK | os.X_OK):
            raise self.fail(f"Permission denied (directory {directory})")


def _is_terminal_path(path: str) -> bool:
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        return False
    try:
        return os.isatty(fd)
    finally:
        os.close(fd)


def _follow_links(given: str, target: Target) -> "str | int":
    """The path to write (symbolic links followed), or the descriptor number when the path names
    one (/dev/stdout, /dev/fd/N, a link to either)."""
    path = os.path.abspath(given)
    for _ in range(_MAX_LINKS):
        match = _DESCRIPTOR_PATH.match(path)
        if match:
            return int(match.group(1))
        if path in _STANDARD:
            return _STANDARD[path]
        try:
            link = os.readlink(path)
        except OSError as exc:
            if exc.errno in (errno.EINVAL, errno.ENOENT, errno.ENOTDIR):
                # Not a link (or nothing there): the directories above it may still be links.
                head, tail = os.path.split(path)
                return os.path.join(os.path.realpath(head), tail)
            raise target.fail(_reason(exc)) from None
        head = os.path.realpath(os.path.dirname(path))
        path = os.path.normpath(os.path.join(head, link))
    raise target.fail("Too many levels of symbolic links")


class Outputs:
    """The outputs of one command, planned before the work and written together after it.
    `inputs` are the command's input arguments as given ('-' for standard input), which no output
    may be."""

    def __init__(self, inputs: Sequence[str] = ()) -> None:
        self.targets: List[Target] = []
        self.inputs = [name for name in inputs if name != STDIN]

    def add(self, given: Optional[str], option: str = "-o", binary: bool = False) -> Target:
        """Checks an output now (its directory exists and is writable, it is not an input, binary
        data does not go to a terminal); raises CliError naming it otherwise."""
        target = Target(given, option, binary)
        if given not in (None, STDOUT):
            try:
                info = os.fstat(target.fd) if target.kind == "fd" else os.stat(target.path)
            except OSError:
                info = None  # a new path, which no input can be
            self._refuse_input(target.shown, info)
        for other in self.targets:
            if _same(other, target):
                raise CliError(f"{target.shown}: given as two outputs ({other.option} and {option})")
        self.targets.append(target)
        return target

    def add_directory(self, given: str) -> str:
        """Checks a folder the command fills with files of its own (`pairs`): new (its parent
        exists and is writable) or a folder already (a run into the folder of an interrupted one
        finishes it); returns its absolute path."""
        final = os.path.abspath(given)
        try:
            info: Optional[os.stat_result] = os.stat(final)
        except OSError:
            info = None
        self._refuse_input(given, info)
        if info is not None and not stat.S_ISDIR(info.st_mode):
            raise CliError(f"{given}: cannot write: exists and is not a directory")
        parent = os.path.dirname(final)
        if not os.path.isdir(parent):
            raise CliError(f"{given}: cannot write: No such file or directory")
        if not os.access(final if info is not None else parent, os.W_OK | os.X_OK):
            raise CliError(f"{given}: cannot write: Permission denied")
        return final

    def _refuse_input(self, shown: str, info: Optional[os.stat_result]) -> None:
        written = _contents(info)
        if written is None:
            return
        name = self._read_files().get(written)
        if name is not None:
            raise CliError(f"{shown}: the output is the same file as the input {name}; refusing "
                           "to overwrite an input")

    def _read_files(self) -> Dict[Tuple[int, int], str]:
        """The inputs that exist, by device and inode (the first name given for each)."""
        found: Dict[Tuple[int, int], str] = {}
        for name in self.inputs:
            try:
                key = _contents(os.stat(name))
            except (OSError, ValueError):
                continue  # missing or unreadable: reading it will report that
            if key is not None:
                found.setdefault(key, name)
        return found

    def commit(self, writes: List[Tuple[Target, Writer]]) -> None:
        """Writes every output: files into their temporary files first, then the descriptors and
        devices, and only when all of that succeeded are the files renamed into place (by
        kavrine_sketch.write_atomically: a replaced file keeps its mode, a new one gets 0o666
        less the umask). On any failure (or an interruption) the temporary files are removed and
        nothing is renamed."""
        staged: List[str] = []
        try:
            with ExitStack() as renames:
                for target, write in writes:
                    if target.kind == "file":
                        _stage(renames, target, write, staged)
                for target, write in writes:
                    if target.kind != "file":
                        _write_in_place(target, write)
        finally:
            _LIVE.difference_update(staged)


def _contents(info: Optional[os.stat_result]) -> Optional[Tuple[int, int]]:
    """(device, inode) of a file whose contents a write changes for every later reader: a regular
    file or a block device. None otherwise: a terminal, FIFO, socket or /dev/null that is read and
    written carries two independent streams, and an input is not lost by writing it."""
    if info is None or not (stat.S_ISREG(info.st_mode) or stat.S_ISBLK(info.st_mode)):
        return None
    return (info.st_dev, info.st_ino)


def _same(a: Target, b: Target) -> bool:
    if a.kind == "fd" and b.kind == "fd":
        return a.fd == b.fd
    if a.kind == "fd" or b.kind == "fd":
        return False
    return a.path == b.path


@contextmanager
def _failures_named(target: Target) -> Iterator[None]:
    """A failure to create, fill or rename `target`'s temporary file names the target."""
    try:
        yield
    except BrokenPipeError:
        raise  # standard output closed early: not this file's failure
    except OSError as exc:
        raise target.fail(_reason(exc)) from None


def _stage(renames: ExitStack, target: Target, write: Writer, staged: List[str]) -> None:
    """Fills a temporary file beside `target` with `write` (its path added to `staged`); it
    replaces the target when `renames` closes without an exception."""
    renames.enter_context(_failures_named(target))
    with _signals.deferred():  # a temporary file is never left unrecorded by a signal
        temporary = renames.enter_context(ks.write_atomically(target.path))
        _LIVE.add(temporary)
        staged.append(temporary)
    with _failures_named(target), open(temporary, "wb", buffering=1 << 20) as handle:
        write(handle)


def _write_in_place(target: Target, write: Writer) -> None:
    try:
        if target.kind == "fd" and target.fd == 1 and hasattr(sys.stdout, "buffer"):
            # Standard output through the interpreter's own object, so that a caller that
            # replaced sys.stdout (main() called from Python) gets the output.
            sys.stdout.flush()
            stream: BinaryIO = sys.stdout.buffer
            if not isinstance(stream, io.RawIOBase):
                write(stream)
                stream.flush()
                return
            # Unbuffered (python -u, PYTHONUNBUFFERED): each write() is one system call, which
            # may write only part of the data and say so in its return value alone (a pipe that
            # filled, then lost its reader), so a closed pipe would go unnoticed. A buffered
            # writer on a copy of the descriptor writes every byte or raises.
            try:
                fd = os.dup(stream.fileno())
            except (OSError, ValueError):  # a caller's raw stream without a descriptor
                write(stream)
                return
        elif target.kind == "fd":
            fd = os.dup(target.fd)
        else:
            # No O_CREAT and no O_TRUNC: a device or FIFO is written as it is, never replaced.
            fd = os.open(target.path, os.O_WRONLY | os.O_NOCTTY)
        with os.fdopen(fd, "wb", buffering=1 << 20) as handle:
            write(handle)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise target.fail(_reason(exc)) from None


def silence_stdout() -> None:
    """After a closed pipe or a failed write on standard output, sends what is left to /dev/null so
    that the interpreter's final flush does not fail again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass
