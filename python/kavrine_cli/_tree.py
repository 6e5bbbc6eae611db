"""Average-linkage (UPGMA) trees in Newick: SciPy when installed, otherwise a built-in UPGMA.

Both produce a linkage matrix in SciPy's layout (rows [a, b, height, size], sorted by height,
new clusters numbered n, n+1, ...), so the same Newick writer serves both.
"""

from __future__ import annotations

import importlib.util
import math
import re
from typing import TYPE_CHECKING, List, Sequence, Tuple, Union

if TYPE_CHECKING:
    import numpy

Linkage = List[Tuple[int, int, float, int]]
# The strict upper triangle of a distance matrix, row by row: a list or a NumPy array.
Condensed = Union[Sequence[float], "numpy.ndarray"]

_PLAIN_LABEL = re.compile(r"[^\s()\[\]':;,]+\Z")


def builtin_linkage(condensed: Condensed, n: int) -> Linkage:
    """Average linkage by the nearest-neighbour chain, O(n²) time, on a full copy of the matrix.

    Average linkage is reducible, so merging reciprocal nearest neighbours as the chain finds them
    gives the same clusters as always merging the globally closest pair. Distances between
    clusters are updated as size-weighted means (Lance-Williams), the same arithmetic as SciPy's.
    """
    dist = [[0.0] * n for _ in range(n)]
    k = 0
    for i in range(n):
        for j in range(i + 1, n):
            dist[i][j] = dist[j][i] = float(condensed[k])
            k += 1
    size = [1] * n  # 0 once a cluster has been merged away; cluster y takes over the merged pair
    merges: list[tuple[int, int, float, int]] = []
    chain: list[int] = []
    for _ in range(n - 1):
        if not chain:
            chain.append(next(i for i in range(n) if size[i]))
        while True:
            x = chain[-1]
            if len(chain) > 1:
                y = chain[-2]
                best = dist[x][y]
            else:
                y = -1
                best = math.inf
            row = dist[x]
            for i in range(n):
                if size[i] and i != x and row[i] < best:
                    best = row[i]
                    y = i
            if len(chain) > 1 and y == chain[-2]:
                break
            chain.append(y)
        chain.pop()
        chain.pop()
        if x > y:
            x, y = y, x
        nx, ny = size[x], size[y]
        merges.append((x, y, best, nx + ny))
        size[x] = 0
        size[y] = nx + ny
        for i in range(n):
            if size[i] and i != y:
                d = (nx * dist[x][i] + ny * dist[y][i]) / (nx + ny)
                dist[y][i] = dist[i][y] = d
    return _label(merges, n)


def _label(merges: list[tuple[int, int, float, int]], n: int) -> Linkage:
    """Sorts merges by height (stable) and names clusters as SciPy does: the merge of row r
    creates cluster n + r, and each row names its two clusters smaller first."""
    order = sorted(range(len(merges)), key=lambda r: merges[r][2])
    parent = list(range(2 * n - 1))

    def find(a: int) -> int:
        root = a
        while parent[root] != root:
            root = parent[root]
        while parent[a] != root:
            parent[a], a = root, parent[a]
        return root

    out: Linkage = []
    for step, r in enumerate(order):
        x, y, height, count = merges[r]
        a, b = find(x), find(y)
        if a > b:
            a, b = b, a
        out.append((a, b, height, count))
        parent[a] = parent[b] = n + step
    return out


def scipy_linkage(condensed: Condensed, n: int) -> Linkage:
    import numpy
    from scipy.cluster.hierarchy import linkage

    z = linkage(numpy.asarray(condensed, dtype=numpy.float64), method="average")
    return [(int(a), int(b), float(h), int(c)) for a, b, h, c in z.tolist()]


def scipy_available() -> bool:
    return all(importlib.util.find_spec(name) is not None for name in ("numpy", "scipy"))


def linkage(condensed: Condensed, n: int, use_scipy: bool) -> Linkage:
    if n < 2:
        return []
    return scipy_linkage(condensed, n) if use_scipy else builtin_linkage(condensed, n)


def newick_label(label: str) -> str:
    """A label as it stands, or single-quoted (quotes doubled) when it holds Newick punctuation,
    white space, or nothing."""
    if _PLAIN_LABEL.match(label):
        return label
    return "'" + label.replace("'", "''") + "'"


def _length(value: float) -> str:
    return repr(max(0.0, value))


def newick(z: Linkage, labels: Sequence[str]) -> str:
    """The rooted tree of a linkage matrix, branch lengths half the merge heights (UPGMA)."""
    n = len(labels)
    if n == 0:
        raise ValueError("no labels")
    if n == 1:
        return newick_label(labels[0]) + ";"
    height = [0.0] * n + [row[2] / 2.0 for row in z]
    children = {n + r: (row[0], row[1]) for r, row in enumerate(z)}
    parts: list[str] = []
    # Iterative walk: ("node", id, parent height) opens a subtree, ("text", s) writes s.
    stack: list[tuple[str, int, float, str]] = [("node", 2 * n - 2, -1.0, "")]
    while stack:
        kind, node, parent_height, text = stack.pop()
        if kind == "text":
            parts.append(text)
            continue
        suffix = "" if parent_height < 0 else ":" + _length(parent_height - height[node])
        if node < n:
            parts.append(newick_label(labels[node]) + suffix)
            continue
        left, right = children[node]
        stack.append(("text", 0, 0.0, ")" + suffix))
        stack.append(("node", right, height[node], ""))
        stack.append(("text", 0, 0.0, ","))
        stack.append(("node", left, height[node], ""))
        parts.append("(")
    return "".join(parts) + ";"
