"""kavrine_sketch.distributed.pairs_on_dask on a two-process LocalCluster: equal to
kavrine_sketch.pairs in one process, whole files only when a worker is killed, reruns that compute
only what is missing, and folders of another job refused."""
import concurrent.futures
import json
import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import kavrine_sketch as ks

from helpers import UNDER_ASAN, random_dna_bytes

# The workers are separate interpreters running Dask, pyarrow and their allocators; under the
# preloaded AddressSanitizer runtime they test those, not kavrine's compiled code, which the other
# kavrine_sketch tests run under it.
pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="Dask worker processes are not run under AddressSanitizer")

pytest.importorskip("distributed", reason="the Dask path needs dask[distributed]")
pytest.importorskip("pyarrow", reason="the Dask path writes Parquet with pyarrow")
pd = pytest.importorskip("pandas", reason="the results are read back with pandas")

import pyarrow.parquet as pq  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

from kavrine_sketch.distributed import pairs_on_dask  # noqa: E402

BLOCK = 37  # 240 sketches: 7 blocks per side, the last one short


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address=":0", silence_logs=50)
    c = Client(cluster)
    yield c
    c.close()
    cluster.close()


def related_groups(seed, groups, size, length):
    """FASTA of `groups` random sequences, each with `size` copies carrying 0, 1, 2 ... % point
    changes, so that thresholds keep pairs inside a group and nothing across groups."""
    rng = random.Random(seed)
    records = []
    for g in range(groups):
        base = bytearray(random_dna_bytes(rng, length))
        for m in range(size):
            seq = bytearray(base)
            for _ in range(length * m // 100):
                seq[rng.randrange(length)] = rng.choice(b"ACGT")
            records.append(b">g%d_%d\n%s\n" % (g, m, bytes(seq)))
    return b"".join(records)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """One collection of 240 sketches (40 groups of 6) saved to a file, and a queries x
    references split of it in which each group has members on both sides."""
    folder = tmp_path_factory.mktemp("collections")
    col = ks.sketch(related_groups(7, 40, 6, 3000), k=15, num_hashes=200, per_record=True)
    queries, references = col[0::3], col[1::3] + col[2::3]
    paths = {}
    for name, c in (("all", col), ("queries", queries), ("references", references)):
        paths[name] = str(folder / f"{name}.ksk")
        c.save(paths[name])
    return {"all": col, "queries": queries, "references": references, "paths": paths}


def rows(frame):
    """The rows sorted by (query, reference), each column as a NumPy array (names as lists)."""
    frame = frame.sort_values(["query", "reference"], kind="stable")
    return {c: frame[c].tolist() if c.endswith("_name") else frame[c].to_numpy() for c in frame.columns}


def assert_same_rows(got, expected):
    got, expected = rows(got), rows(expected)
    assert list(got) == list(expected)
    for column, values in expected.items():
        if isinstance(values, list):
            assert got[column] == values, column
        else:
            assert got[column].dtype == values.dtype, column
            assert np.array_equal(got[column], values), column  # bit-exact: no tolerance


def result_names(n_queries, n_references, one, top_k, block=BLOCK):
    """The files a complete run leaves in `out`, worked out from the layout."""
    nq, nr = -(-n_queries // block), -(-n_references // block)
    if top_k:
        names = {f"part-{i:05d}.parquet" for i in range(nq)}
    else:
        names = {f"part-{i:05d}-{j:05d}.parquet" for i in range(nq) for j in range(i if one else 0, nr)}
    return names | {"_kavrine_pairs.json"}


def one_process(data, inputs, options):
    a = data["all"] if inputs == "all" else data["queries"]
    b = None if inputs == "all" else data["references"]
    return ks.pairs(a, b, **options).to_pandas()


def sources(data, inputs, kind):
    """What pairs_on_dask is given: saved paths, collections, or one of each."""
    names = ["all"] if inputs == "all" else ["queries", "references"]
    picked = [data["paths"][n] if kind == "paths" or (kind == "mixed" and n == "queries")
              else data[n] for n in names]
    return picked + [None] * (2 - len(picked))


CASES = [
    # id, inputs, given as, options
    ("all-pairs-distance", "all", "paths", dict(max_distance=0.05)),
    ("all-pairs-pvalue", "all", "collections", dict(max_distance=None, max_pvalue=1e-30)),
    ("all-pairs-nothing-kept", "all", "paths", dict(max_distance=0.0)),
    ("all-pairs-top-k-ties", "all", "paths", dict(max_distance=None, top_k=8)),
    ("all-pairs-top-k-within", "all", "collections", dict(max_distance=0.1, top_k=3)),
    ("all-pairs-top-k-containment", "all", "paths",
     dict(estimator="containment", max_distance=0.3, top_k=4)),
    ("queries-x-references-distance", "two", "collections", dict(max_distance=0.05)),
    ("queries-x-references-jaccard", "two", "mixed", dict(estimator="jaccard", max_distance=0.2)),
    ("queries-x-references-top-k", "two", "paths", dict(max_distance=None, top_k=5)),
]


@pytest.mark.parametrize("inputs, kind, options", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_equal_to_one_process(client, data, tmp_path, inputs, kind, options):
    out = tmp_path / "out"
    queries, references = sources(data, inputs, kind)
    run = pairs_on_dask(client, queries, references, out=out, block=BLOCK, **options)

    expected = one_process(data, inputs, options)
    assert_same_rows(pd.read_parquet(out), expected)
    one = inputs == "all"
    n_q = len(data["all"] if one else data["queries"])
    n_r = len(data["all"] if one else data["references"])
    top_k = options.get("top_k")
    names = result_names(n_q, n_r, one, top_k)
    assert set(os.listdir(out)) == names  # no candidates, no temporary file left
    assert run.files == sorted(str(out / n) for n in names if n.endswith(".parquet"))
    blocks = len([n for n in names if n.startswith("part-")])
    grid = (-(-n_q // BLOCK)) * ((-(-n_q // BLOCK)) + 1) // 2 if one else \
        (-(-n_q // BLOCK)) * (-(-n_r // BLOCK))
    assert run.computed == run.tasks == grid + (blocks if top_k else 0)

    # Each file holds its own block's rows, in the order kavrine_sketch.pairs gives them.
    for name in names - {"_kavrine_pairs.json"}:
        # One table of pairs: every file has the columns of Pairs.to_arrow.
        assert pq.read_schema(out / name).remove_metadata().equals(ks.Pairs.arrow_schema())
        part = pd.read_parquet(out / name)
        indices = [int(x) for x in name[len("part-"):-len(".parquet")].split("-")]
        q = part["query"].to_numpy()
        assert ((q >= indices[0] * BLOCK) & (q < (indices[0] + 1) * BLOCK)).all()
        if len(indices) == 2:
            r = part["reference"].to_numpy()
            assert ((r >= indices[1] * BLOCK) & (r < (indices[1] + 1) * BLOCK)).all()
            keys = list(zip(q, r))
        else:
            keys = list(zip(q, part["distance"], part["reference"]))
        assert keys == sorted(keys)
    if top_k:
        assert (pd.read_parquet(out).groupby("query").size() <= top_k).all()


def test_dask_reads_the_same_rows(client, data, tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    out = tmp_path / "out"
    options = dict(max_distance=0.1, top_k=3)
    pairs_on_dask(client, data["paths"]["all"], out=out, block=BLOCK, **options)
    frame = dd.read_parquet(str(out)).compute(scheduler="sync")
    assert_same_rows(frame, one_process(data, "all", options))


# -- tasks slowed down or failing inside the workers (patched there, never in kavrine_sketch) --

def _patch_blocks(delay, fail_at):
    import kavrine_sketch.distributed as d
    original = getattr(d, "_unpatched_compute_block", d._compute_block)
    d._unpatched_compute_block = original

    def compute(job, queries, references):
        time.sleep(delay)
        if (job.q0, job.r0) == fail_at:
            raise RuntimeError(f"injected failure in block {job.q0}-{job.r0}")
        return original(job, queries, references)

    d._compute_block = compute


def _unpatch_blocks():
    import kavrine_sketch.distributed as d
    if hasattr(d, "_unpatched_compute_block"):
        d._compute_block = d._unpatched_compute_block


@pytest.fixture
def patched(client):
    def patch(delay=0.0, fail_at=None):
        client.run(_patch_blocks, delay, fail_at)
    yield patch
    client.wait_for_workers(2, timeout=60)
    client.run(_unpatch_blocks)


def finished(out):
    blocks = out / "_blocks"
    files = [n for n in os.listdir(out) if n.endswith(".parquet")] if out.exists() else []
    candidates = [n for n in os.listdir(blocks) if n.endswith(".candidates")] if blocks.exists() else []
    return len(files) + len(candidates)


def stamps(out):
    return {n: (os.stat(out / n).st_ino, os.stat(out / n).st_mtime_ns)
            for n in os.listdir(out) if n.endswith(".parquet")}


@pytest.mark.slow
@pytest.mark.parametrize("options", [dict(max_distance=0.05), dict(max_distance=0.1, top_k=3)],
                         ids=["distance", "top-k"])
def test_a_worker_killed_in_the_middle_of_the_run(client, data, tmp_path, patched, options):
    out = tmp_path / "out"
    before = client.run(os.getpid)
    patched(delay=0.15)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(pairs_on_dask, client, data["paths"]["all"], out=out, block=BLOCK,
                              **options)
        deadline = time.monotonic() + 60
        while finished(out) < 3 and not running.done() and time.monotonic() < deadline:
            time.sleep(0.02)
        done_at_kill = finished(out)
        os.kill(before[sorted(before)[0]], signal.SIGKILL)
        run = running.result(timeout=300)

    assert 3 <= done_at_kill < run.tasks  # the kill landed while blocks were still to come
    client.wait_for_workers(2, timeout=60)
    assert before[sorted(before)[0]] not in client.run(os.getpid).values()
    assert set(os.listdir(out)) == result_names(240, 240, True, options.get("top_k"))
    assert_same_rows(pd.read_parquet(out), one_process(data, "all", options))


@pytest.mark.parametrize("options, missing", [
    (dict(max_distance=0.05), 1),                # the failed block
    (dict(max_distance=0.1, top_k=3), 3),        # the failed block and the two query blocks it feeds
], ids=["distance", "top-k"])
def test_a_rerun_finishes_only_the_missing_blocks(client, data, tmp_path, patched, options, missing):
    out = tmp_path / "out"
    path = data["paths"]["all"]
    patched(fail_at=(BLOCK, 3 * BLOCK))
    with pytest.raises(RuntimeError, match=f"injected failure in block {BLOCK}-{3 * BLOCK}"):
        pairs_on_dask(client, path, out=out, block=BLOCK, **options)
    kept = stamps(out)
    expected_names = result_names(240, 240, True, options.get("top_k"))
    absent = {n for n in expected_names if n.endswith(".parquet")} - set(kept)
    if options.get("top_k"):
        assert absent == {"part-00001.parquet", "part-00003.parquet"}
        assert os.listdir(out / "_blocks")  # candidates wait for the rerun
    else:
        assert absent == {"part-00001-00003.parquet"}
    assert not [n for n in os.listdir(out) if n.endswith(".partial")]
    # What a worker killed while writing would have left: never read, removed by the rerun.
    (out / ".part-00001-00003.parquet.x1y2.partial").write_bytes(b"PAR1 cut short")

    client.run(_unpatch_blocks)
    run = pairs_on_dask(client, path, out=out, block=BLOCK, **options)
    assert run.computed == missing
    after = stamps(out)
    assert {n: after[n] for n in kept} == kept  # nothing finished before was written again
    assert set(os.listdir(out)) == expected_names
    assert_same_rows(pd.read_parquet(out), one_process(data, "all", options))

    again = pairs_on_dask(client, path, out=out, block=BLOCK, **options)
    assert (again.computed, again.files) == (0, run.files)
    assert stamps(out) == after


@pytest.mark.slow
def test_a_file_rewritten_in_place_during_a_run_never_reaches_the_results(client, data, tmp_path, patched):
    path = tmp_path / "all.ksk"
    original = data["all"].to_bytes()
    path.write_bytes(original)
    # Other sketches of the same shape: the rewrite keeps the file's size.
    other = ks.sketch(related_groups(8, 40, 6, 3000), k=15, num_hashes=200, per_record=True).to_bytes()
    assert len(other) == len(original) and other != original
    out = tmp_path / "out"
    options = dict(max_distance=0.05)
    patched(delay=0.3)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(pairs_on_dask, client, str(path), out=out, block=BLOCK, **options)
        deadline = time.monotonic() + 60
        while finished(out) < 2 and not running.done() and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(path, "r+b") as f:
            f.write(other)
        with pytest.raises(ValueError, match="the collection changed since the run started"):
            running.result(timeout=300)
    # Every row written is a row of the true result: no block compared the new bytes.
    expected = rows(one_process(data, "all", options))
    got = rows(pd.read_parquet(out))
    true_pairs = set(zip(expected["query"].tolist(), expected["reference"].tolist()))
    assert 0 < len(got["query"]) and set(zip(got["query"].tolist(), got["reference"].tolist())) <= true_pairs

    # A finished file that does not carry this job's inputs (written by something else, or
    # damaged) is not kept by a resume: it is computed again.
    kept = sorted(n for n in os.listdir(out) if n.endswith(".parquet"))
    pq.write_table(pq.read_table(out / kept[0]).slice(0, 1).replace_schema_metadata({}), out / kept[0])
    (out / kept[-1]).write_bytes(b"PAR1 not a table")
    client.run(_unpatch_blocks)
    path.write_bytes(original)
    run = pairs_on_dask(client, str(path), out=out, block=BLOCK, **options)
    assert set(os.listdir(out)) == result_names(240, 240, True, None)
    assert_same_rows(pd.read_parquet(out), one_process(data, "all", options))
    assert run.computed == run.tasks - len(kept) + (2 if len(kept) > 1 else 1)


# -- refusals --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def finished_out(client, data, tmp_path_factory):
    out = tmp_path_factory.mktemp("finished") / "out"
    pairs_on_dask(client, data["paths"]["queries"], data["paths"]["references"], out=out,
                  max_distance=0.05, block=BLOCK)
    return out


@pytest.mark.parametrize("change, shown", [
    (dict(max_distance=0.1), ('"max_distance": 0.05', '"max_distance": 0.1')),
    (dict(top_k=2), ('"top_k": null', '"top_k": 2')),
    (dict(block=50), ('"block": 37', '"block": 50')),
    (dict(estimator="jaccard"), ('"estimator": "mash"', '"estimator": "jaccard"')),
    (dict(references=None), ('"references": {"count": 160', '"references": null')),
], ids=["max_distance", "top_k", "block", "estimator", "one-collection"])
def test_a_folder_of_another_job_is_refused(client, data, finished_out, change, shown):
    manifest = (finished_out / "_kavrine_pairs.json").read_bytes()
    files = stamps(finished_out)
    args = dict(queries=data["paths"]["queries"], references=data["paths"]["references"],
                out=finished_out, max_distance=0.05, block=BLOCK)
    args.update(change)
    with pytest.raises(ValueError, match="holds the results of another job") as info:
        pairs_on_dask(client, **args)
    for text in shown:
        assert text in str(info.value)
    assert (finished_out / "_kavrine_pairs.json").read_bytes() == manifest
    assert stamps(finished_out) == files


def test_changed_inputs_and_foreign_folders_are_refused(client, data, finished_out, tmp_path):
    # The same path now holds other sketches: the fingerprint in the manifest differs.
    moved = tmp_path / "queries.ksk"
    data["queries"][:-1].save(moved)
    manifest = json.loads((finished_out / "_kavrine_pairs.json").read_text())
    with pytest.raises(ValueError, match="holds the results of another job") as info:
        pairs_on_dask(client, str(moved), data["paths"]["references"], out=finished_out,
                      block=BLOCK)
    assert manifest["queries"]["fingerprint"] in str(info.value)
    # The same sketches given in memory are the same job.
    run = pairs_on_dask(client, data["queries"], data["references"], out=finished_out, block=BLOCK)
    assert run.computed == 0
    # A folder that holds something else is not written into.
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("mine")
    with pytest.raises(ValueError, match="is not empty and holds no _kavrine_pairs.json"):
        pairs_on_dask(client, data["paths"]["all"], out=foreign, block=BLOCK)
    assert os.listdir(foreign) == ["notes.txt"]


@pytest.mark.parametrize("args, error, message", [
    (dict(estimator="cosine"), ValueError, "estimator must be one of"),
    (dict(max_distance=-1.0), ValueError, "max_distance must be >= 0, got -1.0"),
    (dict(top_k=0), ValueError, "top_k must be a positive int, got 0"),
    (dict(block=0), ValueError, "block must be a positive int, got 0"),
    (dict(threads=True), ValueError, "threads must be a positive int, got True"),
    (dict(queries=b"not a path"), TypeError, "queries must be a saved collection's path or a "
     "Collection, not bytes"),
    (dict(queries="seedless"), ValueError, "sketches made with seed=None use this process's own hash keys"),
    (dict(references="k16"), ValueError, "collections made with different parameters: k=15, "
     "num_hashes=200.* and k=16, num_hashes=200"),
    (dict(queries="missing"), FileNotFoundError, "nowhere.ksk"),
], ids=["estimator", "max_distance", "top_k", "block", "threads", "bytes", "seed-none",
        "incompatible", "missing-file"])
def test_argument_errors(client, data, tmp_path, args, error, message):
    seq = related_groups(3, 2, 2, 500)
    special = {
        "seedless": ks.sketch(seq, k=15, num_hashes=200, seed=None, per_record=True),
        "k16": str(tmp_path / "k16.ksk"),
        "missing": str(tmp_path / "nowhere.ksk"),
    }
    ks.sketch(seq, k=16, num_hashes=200, per_record=True).save(special["k16"])
    call = dict(queries=data["paths"]["all"], out=tmp_path / "out", block=BLOCK)
    call.update({k: special.get(v, v) if isinstance(v, str) else v for k, v in args.items()})
    with pytest.raises(error, match=message):
        pairs_on_dask(client, **call)
    assert not (tmp_path / "out").exists()


def test_importing_the_package_imports_no_dask():
    script = ("import sys, kavrine_sketch; "
              "print(sorted(m for m in ('dask', 'distributed', 'pyarrow', 'pandas') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "[]"
