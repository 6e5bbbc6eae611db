"""Files that appear complete or not at all: the one writer of every file kavrine writes (saved
collections, the Dask path's Parquet files, the command line's outputs)."""
from __future__ import annotations

import os
import secrets
import stat
from contextlib import contextmanager
from typing import Iterator, Union

from ._errors import FileError

_ATTEMPTS = 100


def _new_temporary(folder: str, name: str) -> "tuple[str, int]":
    """A new file `.NAME.RANDOM.partial` in `folder` and the mode a new file gets there (0o666
    less the umask, as open() makes it: the kernel applies the umask and any default ACL, so the
    process's umask is never changed to read it)."""
    for _ in range(_ATTEMPTS):
        tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.partial")
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        try:
            mode = stat.S_IMODE(os.fstat(fd).st_mode)
            # Private while it is written, and writable by its owner whatever the umask.
            os.fchmod(fd, 0o600)
        finally:
            os.close(fd)
        return tmp, mode
    raise FileExistsError(f"{folder}: no free temporary name for {name}")


@contextmanager
def write_atomically(path: Union[str, "os.PathLike[str]"]) -> Iterator[str]:
    """A context giving the path of a new temporary file beside `path` (`.NAME.*.partial`) to
    fill; when the block ends normally the file is flushed to disk and renamed to `path`, so
    `path` is either as it was or complete. An exception or an interruption in the block removes
    the temporary file. An OSError on the way is raised as a FileError.

    The mode is that of `open(path, "w")`: a replaced file keeps its mode, a new one gets 0o666
    less the umask.

        with ks.write_atomically("out.tsv") as tmp:
            with open(tmp, "w") as f:
                f.write(text)
    """
    folder, name = os.path.split(os.path.abspath(os.fspath(path)))
    try:
        tmp, mode = _new_temporary(folder, name)
    except OSError as e:
        raise FileError.of(e) from None
    renamed = False
    try:
        yield tmp
        try:
            mode = stat.S_IMODE(os.stat(path).st_mode)
        except FileNotFoundError:
            pass
        fd = os.open(tmp, os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
            os.fchmod(fd, mode)
        finally:
            os.close(fd)
        os.replace(tmp, path)
        renamed = True
    except OSError as e:
        raise FileError.of(e) from None
    finally:
        if not renamed:  # an exception or an interruption: no partial file stays behind
            try:
                os.unlink(tmp)
            except OSError:
                pass
