"""Files that appear complete or not at all."""
from __future__ import annotations

import os
import tempfile
from typing import Callable, Optional, Union

from ._errors import FileError

_UMASK: Optional[int] = None


def new_file_mode() -> int:
    """The mode a file made by open() gets: 0o644 under the process's umask (read once: setting
    the umask to read it is not thread-safe, so it is not done per file)."""
    global _UMASK
    if _UMASK is None:
        _UMASK = os.umask(0o022)
        os.umask(_UMASK)
    return 0o644 & ~_UMASK


def write_then_rename(path: Union[str, "os.PathLike[str]"], write: Callable[[str], None]) -> None:
    """Calls `write(tmp)` to fill a new temporary file beside `path` (named `.NAME.*.partial`),
    then renames it to `path`: `path` is either as it was or complete, and a failure or an
    interruption removes the temporary file. An OSError on the way is raised as a FileError."""
    folder, name = os.path.split(os.path.abspath(os.fspath(path)))
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{name}.", suffix=".partial", dir=folder)
    except OSError as e:
        raise FileError.of(e) from None
    os.close(fd)
    try:
        write(tmp)
        os.chmod(tmp, new_file_mode())
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError) and not isinstance(e, FileError):
            raise FileError.of(e) from None
        raise
