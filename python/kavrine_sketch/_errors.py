"""The exceptions and warnings of kavrine_sketch.

Every failure the package reports on purpose is a `kavrine_sketch.Error`. Each subclass also
derives from the built-in exception that code written before this hierarchy catches
(`ValueError`, `TypeError`, `OSError`), so `except ValueError:` keeps working while
`except kavrine_sketch.Error:` catches everything the package says about its inputs and arguments.
"""
from __future__ import annotations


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
    are set as the operating system reported them."""


class Cancelled(Error):
    """Raised inside a job that stops because the call it belongs to was cancelled."""


class InternalError(Error):
    """An unexpected failure inside the extension (a bug: please report it with its message)."""


class SketchWarning(UserWarning):
    """A sketch that holds no k-mer: records shorter than k, or text with no DNA k-mer."""


class ProteinWarning(SketchWarning):
    """An input whose sequence looks like protein: kavrine_sketch compares DNA only."""
