"""kavrine's matrices in the tools users load them into: NumPy, SciPy, scikit-bio and pandas.

Each test is skipped, with the reason, when its package is not installed.
"""

import io
import json
import math
import random

import kavrine
import kavrine_sketch as ks
import pytest
from helpers import fasta, random_dna

from cli_helpers import kavrine_cli  # puts the command line on the path after the installed packages

numpy = pytest.importorskip("numpy", reason="every interop recipe starts from a NumPy array")


def mutate(rng, seq, rate):
    return "".join(rng.choice("ACGT".replace(c, "")) if rng.random() < rate else c for c in seq)


@pytest.fixture(scope="module", params=[0, 1, 2, 7], ids=lambda n: f"n{n}")
def records(request):
    """FASTA bytes of n related sequences with unique ids."""
    rng = random.Random(request.param)
    base = random_dna(rng, 3000)
    return fasta([(f"s{i}", mutate(rng, base, 0.01 * (i + 1))) for i in range(request.param)])


def condensed(matrix):
    return json.loads(matrix.to_json())["matrix"]["data"]


@pytest.mark.parametrize("function", ["jaccard_matrix", "mash_matrix"])
def test_scipy_squareform_of_to_numpy_is_the_json_triangle(records, function):
    distance = pytest.importorskip("scipy.spatial.distance", reason="SciPy is not installed")
    matrix = getattr(kavrine, function)(records, 15, 256)
    square = matrix.to_numpy()
    # squareform checks symmetry and a zero diagonal itself (checks=True).
    assert distance.squareform(square).tolist() == condensed(matrix)
    if matrix.n > 0:  # an empty triangle reads back as 1x1: SciPy cannot tell n = 0 from n = 1
        assert numpy.array_equal(distance.squareform(numpy.array(condensed(matrix), dtype=float)), square)


def test_scipy_linkage_accepts_the_matrix(records):
    hierarchy = pytest.importorskip("scipy.cluster.hierarchy", reason="SciPy is not installed")
    distance = pytest.importorskip("scipy.spatial.distance", reason="SciPy is not installed")
    matrix = kavrine.mash_matrix(records, 15, 256)
    if matrix.n < 2:
        pytest.skip("linkage needs at least two observations")
    z = hierarchy.linkage(distance.squareform(matrix.to_numpy()), method="average")
    assert z.shape == (matrix.n - 1, 4)
    assert hierarchy.is_valid_linkage(z) and hierarchy.is_monotonic(z)
    assert z[-1, 3] == matrix.n
    # The cophenetic distance of the closest pair is their own distance.
    data = condensed(matrix)
    assert z[0, 2] == min(data)


def test_skbio_distance_matrix_from_to_numpy(records):
    skbio = pytest.importorskip("skbio", reason="scikit-bio is not installed")
    matrix = kavrine.jaccard_matrix(records, 15, 256)
    if matrix.n == 0:
        pytest.skip("scikit-bio refuses a 0x0 distance matrix")
    dm = skbio.DistanceMatrix(matrix.to_numpy(), matrix.labels)
    assert list(dm.ids) == matrix.labels
    assert numpy.array_equal(dm.data, matrix.to_numpy())
    assert dm.condensed_form().tolist() == condensed(matrix)


def test_frombuffer_of_the_bytes_is_to_numpy(records):
    matrix = kavrine.jaccard_matrix(records, 15, 256)
    raw = kavrine.jaccard_matrix_bytes(records, 15, 256)
    n = math.isqrt(len(raw) // 8)
    assert n == matrix.n
    array = numpy.frombuffer(raw, "<f8").reshape(n, n)
    assert numpy.array_equal(array, matrix.to_numpy())
    assert array.tobytes() == matrix.to_numpy().astype("<f8").tobytes()


def cli_expected(path, estimator):
    """What `kavrine dist --per-record` computes for a file: seed-42 sketches of its records."""
    col = ks.sketch(path.read_bytes(), per_record=True)
    return col.names, ks.distances(col, estimator=estimator)


def run_cli(argv, capsysbinary):
    assert kavrine_cli.main(argv) == 0
    return capsysbinary.readouterr().out


@pytest.fixture()
def fasta_file(tmp_path):
    rng = random.Random(9)
    base = random_dna(rng, 3000)
    path = tmp_path / "family.fa"
    path.write_bytes(fasta([(f"s{i}", mutate(rng, base, 0.02 * i)) for i in range(5)]))
    return path


def test_pandas_reads_the_tsv_output(fasta_file, capsysbinary):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed")
    out = run_cli(["dist", "--per-record", "--format", "tsv", str(fasta_file)], capsysbinary)
    frame = pandas.read_csv(io.BytesIO(out), sep="\t", index_col=0)
    names, expected = cli_expected(fasta_file, "mash")
    assert list(frame.index) == names and list(frame.columns) == names
    assert numpy.array_equal(frame.to_numpy(), expected)


def test_skbio_reads_the_tsv_output_as_lsmat(fasta_file, tmp_path, capsysbinary):
    skbio = pytest.importorskip("skbio", reason="scikit-bio is not installed")
    target = tmp_path / "m.tsv"
    run_cli(["dist", "--per-record", "--metric", "jaccard", "-o", str(target), str(fasta_file)], capsysbinary)
    dm = skbio.DistanceMatrix.read(str(target), format="lsmat")
    names, expected = cli_expected(fasta_file, "jaccard")
    assert list(dm.ids) == names
    assert numpy.array_equal(dm.data, expected)


def test_numpy_loads_the_npy_output(fasta_file, tmp_path, capsysbinary):
    target = tmp_path / "m.npy"
    run_cli(["dist", "--per-record", "--format", "npy", "-o", str(target), str(fasta_file)], capsysbinary)
    assert numpy.array_equal(numpy.load(target), cli_expected(fasta_file, "mash")[1])
