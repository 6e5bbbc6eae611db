"""Clustered heat map of a distance matrix with its average-linkage dendrograms (matplotlib, SciPy)."""

from __future__ import annotations

import importlib.util
import os
from typing import Sequence

from ._errors import CliError
from ._outputs import Matrix, write_atomically

FORMATS = ("png", "svg", "pdf")
MISSING = "--plot needs matplotlib and SciPy, which are not installed: pip install 'kavrine[plot]'"


def check_plot_path(path: str) -> str:
    """The picture format named by the file's extension; fails early on an unknown one or when
    matplotlib or SciPy is missing, before any work is done."""
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    if extension not in FORMATS:
        raise CliError(f"--plot {path}: the file name must end in .png, .svg or .pdf")
    for module in ("numpy", "scipy", "matplotlib"):
        if importlib.util.find_spec(module) is None:
            raise CliError(MISSING)
    return extension


def heat_map(matrix: Matrix, path: str, fmt: str, title: str) -> None:
    """Writes the picture to `path` (through a temporary file)."""
    try:
        import numpy
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from scipy.cluster.hierarchy import dendrogram, linkage
    except ImportError:
        raise CliError(MISSING) from None

    n = matrix.n
    full = numpy.array(list(matrix.rows()), dtype=numpy.float64).reshape(n, n)
    side = min(4.0 + 0.32 * n, 30.0)
    label_width = 0.0 if n > 120 else min(0.075 * max(len(s) for s in matrix.labels), 4.0)
    fig = Figure(figsize=(side + label_width + 1.6, side + 0.9), dpi=110)
    FigureCanvasAgg(fig)
    # Layout in figure fractions: dendrograms left and top, heat map, colour bar on the right.
    width, height = side + label_width + 1.6, side + 0.9
    dendro = 1.2 / width
    left = 0.15 / width
    heat_left = left + dendro
    heat_w = (side - 1.2) / width
    bottom = 0.2 / height
    heat_h = (side - 1.5) / height
    top_dendro = 1.0 / height
    ax_heat = fig.add_axes((heat_left, bottom, heat_w, heat_h))
    ax_left = fig.add_axes((left, bottom, dendro * 0.95, heat_h))
    ax_top = fig.add_axes((heat_left, bottom + heat_h + 0.005, heat_w, top_dendro * 0.95))
    ax_bar = fig.add_axes((heat_left + heat_w + (label_width + 0.15) / width, bottom, 0.18 / width, heat_h))

    if n >= 2:
        z = linkage(numpy.asarray(matrix.condensed, dtype=numpy.float64), method="average")
        style = {"color_threshold": 0.0, "above_threshold_color": "0.25", "no_labels": True}
        order = [int(i) for i in dendrogram(z, ax=ax_left, orientation="left", **style)["leaves"]]
        dendrogram(z, ax=ax_top, orientation="top", **style)
    else:
        order = list(range(n))
    for ax in (ax_left, ax_top):
        ax.set_axis_off()
    # Leaf k of a dendrogram sits at 10k + 5; the heat map's cells use the same coordinates, and
    # the y axes run downwards so that the first leaf is the top row.
    edges = numpy.arange(n + 1) * 10.0
    ordered = full[numpy.ix_(order, order)]
    mesh = ax_heat.pcolormesh(edges, edges, ordered, cmap="viridis", vmin=0.0, vmax=max(1e-12, float(full.max())))
    for ax in (ax_heat, ax_left):
        ax.set_ylim(10.0 * n, 0.0)
    ax_top.set_xlim(0.0, 10.0 * n)
    ax_heat.set_xlim(0.0, 10.0 * n)
    ticks = edges[:-1] + 5.0
    labels: Sequence[str] = [matrix.labels[i] for i in order]
    font = max(4.0, min(9.0, 300.0 / max(n, 1)))
    ax_heat.yaxis.tick_right()
    if n <= 120:
        ax_heat.set_yticks(ticks)
        ax_heat.set_yticklabels(labels, fontsize=font)
        ax_heat.tick_params(length=0)
    else:
        ax_heat.set_yticks([])
    # Columns follow the rows' order (the matrix is symmetric), so they carry no labels.
    ax_heat.set_xticks([])
    bar = fig.colorbar(mesh, cax=ax_bar)
    bar.set_label("distance")
    fig.suptitle(title, x=heat_left + heat_w / 2, y=1.0 - 0.12 / height, fontsize=10)

    def write(temporary: str) -> None:
        fig.savefig(temporary, format=fmt)

    write_atomically(path, write)
