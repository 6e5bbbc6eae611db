"""The `kavrine` module, for the commands that call it (align, profile)."""

from __future__ import annotations

from typing import Any

from .._errors import CliError


def kavrine_module() -> Any:
    try:
        import kavrine
    except ImportError as exc:
        raise CliError(f"the kavrine extension module cannot be imported ({exc})") from None
    return kavrine
