"""The exceptions and warnings of kavrine_sketch.

Every failure the package reports on purpose is a `kavrine_sketch.Error`. Each subclass also
derives from the built-in exception that code written before this hierarchy catches
(`ValueError`, `TypeError`, `OSError`), so `except ValueError:` keeps working while
`except kavrine_sketch.Error:` catches everything the package says about its inputs and arguments.
"""
from __future__ import annotations

from typing import Any, Dict, Tuple, Type


class Error(Exception):
    """Base class of every exception kavrine_sketch raises on purpose."""


class ParameterError(Error, ValueError):
    """An argument with a value outside what the function takes (k out of range, an unknown
    estimator, sketches made with other parameters)."""


class ParameterTypeError(Error, TypeError):
    """An argument of the wrong type."""


class InputError(Error, ValueError):
    """Bad content of one input (not FASTA or FASTQ, corrupt compressed data, a damaged collection
    file); the message names the input."""


class FileError(Error, OSError):
    """An input or output file that cannot be opened, read or written; `errno` and `filename`
    are set as the operating system reported them.

    Made with an errno, as OSError is, it is also the built-in class of that errno:
    `FileError(errno.ENOENT, ...)` is a `FileNotFoundError`, so `except FileNotFoundError:` keeps
    working."""

    def __new__(cls, *args: Any, **kwargs: Any) -> "FileError":
        if cls is FileError and len(args) >= 2 and isinstance(args[0], int):
            builtin = type(OSError(args[0], ""))
            if builtin is not OSError:
                cls = _file_error_for(builtin)
        return super().__new__(cls, *args, **kwargs)

    @classmethod
    def of(cls, error: OSError) -> "FileError":
        """The FileError of an OSError the standard library raised: same errno, message and
        file names."""
        if isinstance(error, FileError):
            return error
        if error.errno is None:
            return cls(str(error))
        args = [error.errno, error.strerror]
        if error.filename is not None:
            args.append(error.filename)
            if error.filename2 is not None:
                args += [None, error.filename2]
        return cls(*args)


_FILE_ERRORS: Dict[Type[OSError], Type[FileError]] = {}


def _file_error_for(builtin: Type[OSError]) -> Type[FileError]:
    """FileError and `builtin` (FileNotFoundError, IsADirectoryError, ...) in one class, made once."""
    made = _FILE_ERRORS.get(builtin)
    if made is None:
        made = type(builtin.__name__, (FileError, builtin), {"__module__": __name__,
                    "__doc__": f"A FileError that is also a {builtin.__name__}."})
        _FILE_ERRORS[builtin] = made
    return made


class Cancelled(Error):
    """Raised inside a job that stops because the call it belongs to was cancelled."""


class InternalError(Error):
    """An unexpected failure inside the extension (a bug: please report it with its message)."""


class SketchWarning(UserWarning):
    """A sketch that holds no k-mer: records shorter than k, or text with no DNA k-mer."""


class ProteinWarning(SketchWarning):
    """An input whose sequence looks like protein: kavrine_sketch compares DNA only.

    `input` is the input's label (its path, or a description of bytes or a stream), the text
    the message begins with.
    """

    def __init__(self, message: str, input: str = "") -> None:
        super().__init__(message)
        self.input = input

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (str(self), self.input))
