"""Clustered heat map of a distance matrix with its average-linkage dendrograms (matplotlib, SciPy)."""

from __future__ import annotations

import importlib.util
import os
from typing import BinaryIO, Sequence

from ._errors import CliError
from ._formats import Matrix

FORMATS = ("png", "svg", "pdf")
GAMMA = 0.3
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


def heat_map(matrix: Matrix, out: BinaryIO, fmt: str, title: str) -> None:
    """Draws the picture into `out`."""
    try:
        import numpy
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.colors import PowerNorm
        from matplotlib.figure import Figure
        from scipy.cluster.hierarchy import dendrogram, linkage
    except ImportError:
        raise CliError(MISSING) from None

    n = matrix.n
    full = matrix.values
    # Layout in inches: left dendrogram, square heat map, row labels, colour bar; the top
    # dendrogram and the title above. Axes rectangles are then given as figure fractions.
    side = min(3.0 + 0.3 * n, 24.0)
    dendro = min(1.6, 0.6 + 0.05 * n)
    labels_width = 0.0 if n > 120 else min(0.07 * max(len(s) for s in matrix.labels) + 0.2, 5.0)
    margin, gap, bar_width, bar_labels, title_space = 0.15, 0.05, 0.18, 0.9, 0.45
    width = margin + dendro + gap + side + labels_width + bar_width + bar_labels
    height = margin + side + gap + dendro + title_space
    fig = Figure(figsize=(width, height), dpi=100)
    FigureCanvasAgg(fig)

    def box(x: float, y: float, w: float, h: float) -> tuple[float, float, float, float]:
        return (x / width, y / height, w / width, h / height)

    heat_x = margin + dendro + gap
    ax_heat = fig.add_axes(box(heat_x, margin, side, side))
    ax_left = fig.add_axes(box(margin, margin, dendro, side))
    ax_top = fig.add_axes(box(heat_x, margin + side + gap, side, dendro))
    ax_bar = fig.add_axes(box(heat_x + side + labels_width, margin, bar_width, side))

    if n >= 2:
        z = linkage(matrix.condensed(), method="average")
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
    # A power scale spreads the small distances of related genomes, which a linear scale shows
    # as one colour next to the saturated distances between species.
    peak = float(full.max()) if n else 0.0
    norm = PowerNorm(gamma=GAMMA, vmin=0.0, vmax=peak if peak > 0.0 else 1.0)
    mesh = ax_heat.pcolormesh(edges, edges, ordered, cmap="viridis", norm=norm, rasterized=True)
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
    colorbar = fig.colorbar(mesh, cax=ax_bar)
    top = peak if peak > 0.0 else 1.0
    bar_ticks = sorted({t for t in (0.0, 0.001, 0.01, 0.05, 0.1, 0.2, 0.5, 1.0) if t <= top} | {top})
    colorbar.set_ticks(bar_ticks)
    colorbar.set_ticklabels([f"{t:.3g}" for t in bar_ticks])
    colorbar.set_label(f"distance (colour scale: power {GAMMA})")
    fig.suptitle(title, x=(heat_x + side / 2) / width, y=1.0 - 0.12 / height, fontsize=11)
    # No creation date in the file: the same matrix gives the same picture.
    metadata = {"pdf": {"CreationDate": None}, "svg": {"Date": None}}.get(fmt)
    fig.savefig(out, format=fmt, metadata=metadata)
