#!/usr/bin/env python3
"""Compares the exact baseline's brute-force search on the software GPU with
the same search done by numpy's matrix product, on one instance, in one run.

The search: for every query, the database vector at the smallest Euclidean
distance. numpy computes it as argmin(|d|^2 - 2 q.d) over a matrix product
(the usual BLAS formulation, not bit-exact); the baseline sums the squared
differences exactly as the evaluation does. Both are reported in distance
computations (query, database vector pairs) per second, in total and per
core, for one core and for all cores.

usage: exact_search_vs_numpy.py BENCH [--queries=N]
       exact_search_vs_numpy.py --numpy-worker FOLDER QUERIES
"""
import json
import os
import subprocess
import sys
import tempfile
import time

REPEATS = 3


def numpy_worker(folder, num_queries):
    # Runs in a child whose BLAS thread count was fixed before numpy loaded.
    import numpy as np
    queries = np.fromfile(os.path.join(folder, "queries.f32"), dtype=np.float32).reshape(num_queries, -1)
    database = np.fromfile(os.path.join(folder, "database.f32"), dtype=np.float32)
    database = database.reshape(-1, queries.shape[1])
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        norms = np.einsum("ij,ij->i", database, database)
        nearest = np.argmin(norms[None, :] - 2.0 * (queries @ database.T), axis=1)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    exact = np.fromfile(os.path.join(folder, "nearest.u64"), dtype=np.uint64).astype(np.int64)

    def average_distance(chosen):
        diff = queries.astype(np.float64) - database[chosen].astype(np.float64)
        return float(np.sqrt((diff * diff).sum(axis=1)).mean())

    print(json.dumps({
        "seconds": best,
        "pairs": int(queries.shape[0]) * int(database.shape[0]),
        "agreement": float((nearest == exact).mean()),
        "numpy_average": average_distance(nearest),
        "exact_average": average_distance(exact),
    }))


def run_numpy(folder, num_queries, threads):
    env = dict(os.environ)
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    result = subprocess.run([sys.executable, __file__, "--numpy-worker", folder, str(num_queries)],
                            check=True, env=env, capture_output=True, text=True)
    return json.loads(result.stdout)


def run_bench(bench, folder, extra):
    result = subprocess.run([bench, "--write-instance=" + folder, "--benchmark_format=json",
                             "--benchmark_repetitions=%d" % REPEATS, "--benchmark_report_aggregates_only=true",
                             *extra], check=True, capture_output=True, text=True)
    rows = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            rows[int(entry["cores"])] = entry
    return rows


def main(argv):
    if len(argv) == 4 and argv[1] == "--numpy-worker":
        numpy_worker(argv[2], int(argv[3]))
        return
    if len(argv) < 2:
        sys.exit(__doc__)
    bench, extra = argv[1], argv[2:]
    num_queries = 1000
    for arg in extra:
        if arg.startswith("--queries="):
            num_queries = int(arg.split("=", 1)[1])
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as folder:
        baseline = run_bench(bench, folder, extra)
        numpy_rows = {threads: run_numpy(folder, num_queries, threads) for threads in sorted({1, cores})}

    print("%d queries x %d database vectors, %d cores" % (
        num_queries, int(next(iter(baseline.values()))["database"]), cores))
    print("%-34s %5s %11s %16s %16s %10s" % ("search", "cores", "time (ms)", "distances/s", "per core", "exact"))
    for used, row in sorted(baseline.items()):
        print("%-34s %5d %11.1f %16.4g %16.4g %10s" % (
            "exact baseline, software GPU", used, row["real_time"], row["distances_per_s"],
            row["distances_per_s_per_core"], "100%"))
    for threads, row in sorted(numpy_rows.items()):
        rate = row["pairs"] / row["seconds"]
        print("%-34s %5d %11.1f %16.4g %16.4g %9.2f%%" % (
            "numpy matmul + argmin", threads, row["seconds"] * 1000.0, rate, rate / threads,
            100.0 * row["agreement"]))
    any_row = next(iter(numpy_rows.values()))
    print("average distance: exact %.6f, numpy's answer %.6f" % (any_row["exact_average"], any_row["numpy_average"]))
    for used in sorted(baseline):
        if used in numpy_rows:
            ours = baseline[used]["distances_per_s_per_core"]
            theirs = numpy_rows[used]["pairs"] / numpy_rows[used]["seconds"] / used
            print("per core on %d core(s): baseline / numpy = %.2f" % (used, ours / theirs))


if __name__ == "__main__":
    main(sys.argv)
