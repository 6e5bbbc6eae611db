"""`kavrine tree`: the built-in UPGMA against a plain reference and SciPy, the tree command
against the UPGMA of the module's matrix, and Newick labels."""

import math
import random
from pathlib import Path

import pytest
from helpers import random_dna

from cli_helpers import expected_per_file, full_from_condensed, mutate_text, run_inline, wrapped_fasta
from kavrine_cli import _tree


def reference_upgma(rows):
    """Plain UPGMA: repeatedly merge the closest pair of clusters, the distance of two clusters
    being the mean distance over all their pairs of members. Returns {frozenset: height}."""
    clusters = [frozenset([i]) for i in range(len(rows))]
    heights = {}
    while len(clusters) > 1:
        best = None
        for a in range(len(clusters)):
            for b in range(a + 1, len(clusters)):
                d = sum(rows[i][j] for i in clusters[a] for j in clusters[b]) / (len(clusters[a]) * len(clusters[b]))
                if best is None or d < best[0]:
                    best = (d, a, b)
        d, a, b = best
        merged = clusters[a] | clusters[b]
        heights[merged] = d / 2
        clusters = [c for k, c in enumerate(clusters) if k not in (a, b)] + [merged]
    return heights


def parse_newick(text):
    """{frozenset of leaf labels: height above the leaves} for every inner node, from the tree's
    branch lengths; checks the tree is ultrametric."""
    assert text.endswith(";")
    pos = 0

    def label():
        nonlocal pos
        if text[pos] == "'":
            out, pos = [], pos + 1
            while True:
                if text[pos] == "'" and text[pos + 1:pos + 2] == "'":
                    out.append("'")
                    pos += 2
                elif text[pos] == "'":
                    pos += 1
                    return "".join(out)
                else:
                    out.append(text[pos])
                    pos += 1
        start = pos
        while text[pos] not in ":,();":
            pos += 1
        return text[start:pos]

    def length():
        nonlocal pos
        if text[pos] != ":":
            return 0.0
        start = pos = pos + 1
        while text[pos] not in ",();":
            pos += 1
        return float(text[start:pos])

    nodes = {}

    def subtree():
        """Returns (leaves, height of this node above its leaves)."""
        nonlocal pos
        if text[pos] != "(":
            return frozenset([label()]), 0.0
        pos += 1
        children = []
        while True:
            leaves, height = subtree()
            children.append((leaves, height + length()))
            if text[pos] == ",":
                pos += 1
                continue
            assert text[pos] == ")"
            pos += 1
            break
        assert len(children) == 2
        assert math.isclose(children[0][1], children[1][1], rel_tol=1e-9, abs_tol=1e-12)
        leaves = children[0][0] | children[1][0]
        nodes[leaves] = children[0][1]
        return leaves, children[0][1]

    subtree()
    assert text[pos:] == ";"
    return nodes


def random_matrix(rng, n):
    return [rng.random() for _ in range(n * (n - 1) // 2)]


@pytest.mark.parametrize("n", [2, 3, 4, 7, 16, 40])
def test_builtin_upgma_equals_plain_reference(n):
    rng = random.Random(n)
    for _ in range(5):
        data = random_matrix(rng, n)
        labels = [f"s{i}" for i in range(n)]
        nodes = parse_newick(_tree.newick(_tree.builtin_linkage(data, n), labels))
        reference = reference_upgma(full_from_condensed(n, data))
        named = {frozenset(labels[i] for i in c): h for c, h in reference.items()}
        assert set(nodes) == set(named)
        for cluster, height in named.items():
            assert math.isclose(nodes[cluster], height, rel_tol=1e-9)


@pytest.mark.parametrize("n", [2, 3, 5, 12, 50, 120])
def test_builtin_upgma_equals_scipy_exactly(n):
    pytest.importorskip("scipy", reason="SciPy is the peer the built-in UPGMA is compared with")
    rng = random.Random(100 + n)
    labels = [f"x{i}" for i in range(n)]
    for _ in range(5):
        data = random_matrix(rng, n)
        builtin = _tree.builtin_linkage(data, n)
        assert builtin == _tree.scipy_linkage(data, n)
        assert _tree.newick(builtin, labels) == _tree.newick(_tree.scipy_linkage(data, n), labels)


@pytest.fixture(scope="module")
def family(tmp_path_factory):
    """Genome files whose distances come in well separated levels, so that every UPGMA merge is
    clear (no ties): a1-a2 about 0.4 %, b1-b2 about 1.6 %, a-b about 5 %, c about 8 % from all."""
    rng = random.Random(21)
    directory = tmp_path_factory.mktemp("family")
    base = random_dna(rng, 8000)
    a, b = mutate_text(rng, base, 0.01), mutate_text(rng, base, 0.04)
    members = [
        ("a1", mutate_text(rng, a, 0.002)), ("b1", mutate_text(rng, b, 0.008)), ("c", mutate_text(rng, base, 0.08)),
        ("a2", mutate_text(rng, a, 0.002)), ("b2", mutate_text(rng, b, 0.008)),
    ]
    files = []
    for name, seq in members:
        path = directory / f"{name}.fa"
        path.write_bytes(wrapped_fasta([(name, seq)]))
        files.append(str(path))
    return files, [[seq] for _, seq in members]


@pytest.mark.parametrize("use_scipy", [False, True], ids=["builtin", "scipy"])
def test_tree_command_is_upgma_of_the_matrix(family, capsysbinary, monkeypatch, use_scipy):
    if use_scipy:
        pytest.importorskip("scipy", reason="SciPy path of the tree command")
    monkeypatch.setattr(_tree, "scipy_available", lambda: use_scipy)
    files, contigs = family
    status, out, _ = run_inline(["tree", *files], capsysbinary)
    assert status == 0 and out.endswith(b";\n")
    rows = expected_per_file(contigs, "mash").tolist()
    # The tree says which estimator and sketches made it, in a Newick comment before it.
    comment, tree = out.decode().strip().split("]", 1)
    assert comment == "[kavrine estimator=mash seed=42 hash=kavrine k=21 num_hashes=1024"
    nodes = parse_newick(tree)
    reference = reference_upgma(rows)
    assert {frozenset(files[i] for i in c) for c in reference} == set(nodes)
    for cluster, height in reference.items():
        assert math.isclose(nodes[frozenset(files[i] for i in cluster)], height, rel_tol=1e-9, abs_tol=1e-15)
    names = [Path(f).stem for f in files]
    clusters = {frozenset(names[i] for i in c) for c in reference}
    assert {frozenset({"a1", "a2"}), frozenset({"b1", "b2"}), frozenset({"a1", "a2", "b1", "b2"})} <= clusters


@pytest.mark.parametrize(
    "label,written",
    [("plain", "plain"), ("a b", "'a b'"), ("it's", "'it''s'"), ("x(1)", "'x(1)'"),
     ("a:b;c,d", "'a:b;c,d'"), ("", "''")],
)
def test_newick_labels_are_quoted_when_needed(label, written):
    assert _tree.newick_label(label) == written
    nodes = parse_newick(_tree.newick([(0, 1, 0.5, 2)], [label, "other"]))
    assert nodes == {frozenset([label, "other"]): 0.25}


def test_single_sequence_tree(tmp_path, capsysbinary, monkeypatch):
    (tmp_path / "one.fa").write_bytes(b">a\nACGTACGT\n")
    monkeypatch.chdir(tmp_path)
    assert run_inline(["tree", "one.fa"], capsysbinary)[:2] == (
        0, b"[kavrine estimator=mash seed=42 hash=kavrine k=21 num_hashes=1024]one.fa;\n")
