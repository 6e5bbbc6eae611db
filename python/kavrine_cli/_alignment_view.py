"""Text view of an alignment: a summary, then 60-column blocks with a match line and coordinates."""

from __future__ import annotations

from typing import Mapping, Sequence

WIDTH = 60
NAME_WIDTH = 20


def match_line(query: str, target: str) -> str:
    """'|' for identical residues, '.' for a mismatch, ' ' where either side has a gap."""
    out = []
    for a, b in zip(query, target):
        if a == "-" or b == "-":
            out.append(" ")
        else:
            out.append("|" if a == b else ".")
    return "".join(out)


def identical_columns(query: str, target: str) -> int:
    """Columns whose two sides are equal and not a gap (the module's identity numerator)."""
    return sum(1 for a, b in zip(query, target) if a == b and a != "-")


def _advance(segment: str, position: int) -> tuple[int, int] | None:
    """First and last 1-based position of the residues in `segment`, which starts after
    `position` residues; None when it holds none (a row of gaps has no positions to show)."""
    residues = len(segment) - segment.count("-")
    if residues == 0:
        return None
    return position + 1, position + residues


def blocks(names: Sequence[str], aligned: Sequence[str], starts: Sequence[int]) -> list[str]:
    """The alignment in blocks of WIDTH columns: each sequence line shows its name, the position
    of its first and last residue in the block (1-based), and between them the match line."""
    query, target = aligned
    shown = [name if len(name) <= NAME_WIDTH else name[: NAME_WIDTH - 1] + "~" for name in names]
    name_width = max(len(s) for s in shown)
    last = [starts[i] + len(aligned[i]) - aligned[i].count("-") for i in range(2)]
    num_width = len(str(max(last + [1])))
    matches = match_line(query, target)
    position = list(starts)
    lines: list[str] = []
    for col in range(0, len(query), WIDTH):
        rows = []
        for i in range(2):
            segment = aligned[i][col:col + WIDTH]
            span = _advance(segment, position[i])
            if span is None:
                rows.append(f"{shown[i]:<{name_width}} {'':>{num_width}} {segment}")
                continue
            first, end = span
            position[i] = end
            rows.append(f"{shown[i]:<{name_width}} {first:>{num_width}} {segment} {end}")
        pad = " " * (name_width + num_width + 2)
        lines.extend([rows[0], pad + matches[col:col + WIDTH], rows[1], ""])
    return lines


def render(
    result: Mapping[str, object],
    mode: str,
    names: Sequence[str],
    lengths: Sequence[int],
    scores: Sequence[int],
    strand: str = "forward",
) -> str:
    query = str(result["query_aligned"])
    target = str(result["target_aligned"])
    starts = [int(result["query_start"]), int(result["target_start"])]  # type: ignore[call-overload]
    score = int(result["score"])  # type: ignore[call-overload]
    identity = float(result["identity"])  # type: ignore[arg-type]
    title = "Local alignment (Smith-Waterman)" if mode == "local" else "Global alignment (Needleman-Wunsch)"
    columns = len(query)
    gaps = query.count("-") + target.count("-")
    same = identical_columns(query, target)
    lines = [
        f"# {title}: match {scores[0]}, mismatch {scores[1]}, gap {scores[2]}",
    ]
    for role, name, length, start, side in zip(("query", "target"), names, lengths, starts, (query, target)):
        residues = len(side) - side.count("-")
        span = f"{start + 1}-{start + residues}" if residues else "none"
        lines.append(f"# {role + ':':<9} {name}, length {length}, aligned {span}")
    lines.append(f"# {'strand:':<9} {strand}")
    lines.append(f"# {'score:':<9} {score}")
    lines.append(f"# {'identity:':<9} {same}/{columns} ({100.0 * identity:.1f}%)")
    lines.append(f"# {'gaps:':<9} {gaps}/{columns}")
    if mode == "global":
        lines.append(f"# {'note:':<9} global mode scores end gaps like inner gaps (no free end gaps)")
    lines.append("")
    if columns == 0:
        lines.append("(no alignment: no pair of residues scores above zero)")
        return "\n".join(lines) + "\n"
    lines.extend(blocks(names, (query, target), starts))
    return "\n".join(lines)
