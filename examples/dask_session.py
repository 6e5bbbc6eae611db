"""All pairs of the ragout-examples genomes on a two-worker Dask LocalCluster, read back with
pandas and dask.dataframe, then resumed after a lost result file.

Sketches the 16 reference genomes and the 4 draft assemblies (contigs) of Debian's
ragout-examples, saves the collection, runs `pairs_on_dask` with blocks of 8 sketches (6 tasks),
checks that the rows equal `kavrine_sketch.pairs` in one process, removes one result file and runs
the same call again (only that block is computed), and runs the nearest 2 of every genome.

    python examples/dask_session.py [OUTPUT_FOLDER]
"""
import glob
import logging
import os
import sys
import tempfile

import dask
import dask.dataframe as dd
import pandas as pd
from distributed import Client, LocalCluster

import kavrine_sketch as ks
from kavrine_sketch.distributed import DASK_SETTINGS, pairs_on_dask

GENOMES = sorted(glob.glob("/usr/share/doc/ragout/examples/*/references/*.fasta.gz")
                 + glob.glob("/usr/share/doc/ragout/examples/*/*_contigs.fasta.gz"))


def same_rows(a: pd.DataFrame, b: pd.DataFrame) -> bool:
    """Same columns and exactly the same values, row by row (names compared as str, whatever
    dtype pandas reads them as)."""
    return list(a.columns) == list(b.columns) and a.to_dict("list") == b.to_dict("list")


def main() -> None:
    if not GENOMES:
        sys.exit("install Debian's ragout-examples first (apt-get install ragout-examples)")
    folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="kavrine-dask-")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "genomes.ksk")
    col = ks.sketch(GENOMES, k=21, num_hashes=1024)
    col.save(path)
    print(f"{col}\nsaved {path}")

    with dask.config.set(DASK_SETTINGS):
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,
                               silence_logs=logging.CRITICAL)  # the refused job is shown below
    with cluster, Client(cluster) as client:
        out = os.path.join(folder, "hits")
        run = pairs_on_dask(client, path, out=out, max_distance=0.05, block=8)
        print(f"\n{run.computed} of {run.tasks} tasks computed; {len(run.files)} files:")
        print("  " + "  ".join(sorted(os.listdir(out))))

        hits = pd.read_parquet(out).sort_values(["query", "reference"], ignore_index=True)
        print(f"\npandas.read_parquet: {len(hits)} pairs within 0.05")
        print(hits.to_string(index=False))
        same = same_rows(hits, ks.pairs(col, max_distance=0.05).to_pandas())
        print(f"equal to kavrine_sketch.pairs in one process: {same}")
        frame = dd.read_parquet(out)
        print(f"dask.dataframe.read_parquet: {frame.npartitions} partitions, "
              f"{int(frame.shape[0].compute())} rows")

        os.remove(run.files[-1])
        print(f"\nremoved {os.path.basename(run.files[-1])}; the same call again:")
        again = pairs_on_dask(client, path, out=out, max_distance=0.05, block=8)
        now = pd.read_parquet(out).sort_values(["query", "reference"], ignore_index=True)
        print(f"{again.computed} of {again.tasks} tasks computed; rows still equal: "
              f"{same_rows(now, hits)}")
        done = pairs_on_dask(client, path, out=out, max_distance=0.05, block=8)
        print(f"and once more: {done.computed} of {done.tasks} tasks computed")
        try:
            pairs_on_dask(client, path, out=out, max_distance=0.1, block=8)
        except ValueError as exc:
            print(f"another job into the same folder: ValueError: {str(exc)[:90]}...")

        top = pairs_on_dask(client, path, out=os.path.join(folder, "top2"), max_distance=None,
                            top_k=2, block=8)
        print(f"\ntop_k=2: {top.computed} of {top.tasks} tasks (blocks, then one merge per query "
              f"block); files: {', '.join(os.path.basename(f) for f in top.files)}")
        nearest = pd.read_parquet(os.path.join(folder, "top2"))
        print(nearest[nearest.query_name.str.endswith("_contigs")][
            ["query_name", "reference_name", "distance", "shared"]].to_string(index=False))


if __name__ == "__main__":
    main()
