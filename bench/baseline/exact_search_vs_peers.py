#!/usr/bin/env python3
"""The exact baseline's search on the software GPU against numpy and FAISS,
side by side on one instance, at each thread count, in several rounds.

Peers, each in its own process pinned (sched_setaffinity) to the same CPUs:
  ours   exact_search_bench --cores=T: the baseline's search, exact
  numpy  argmin(|x|^2 - 2 q.x) over OpenBLAS's matrix product (not exact)
  faiss  IndexFlatL2.search(queries, 1) (python3-faiss; skipped when missing),
         its BLAS on T threads and OpenMP on one: both on T oversubscribe the
         CPUs, which made FAISS twice as slow
The peers run as their users run them: OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE are left out of their commands only, and the BLAS kernel
numpy then runs (threadpoolctl's report) is printed.
Every process times the search TIMINGS times and keeps the fastest; every
round runs the peers one after another PASSES times and keeps each one's
best. The ratios are peer time / our time: above 1, the baseline is faster.

usage: exact_search_vs_peers.py BENCH [--queries=N] [--threads=1,6] [--rounds=3]
       exact_search_vs_peers.py --worker numpy|faiss FOLDER QUERIES THREADS
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import blas_peer  # noqa: E402

TIMINGS = 3
DIMS = 250  # the challenge's components per vector, 100 database vectors per query


def target_ratio(threads):
    """The speed over each peer the baseline aims at: 1.5 on one thread, 3 on more."""
    return 1.5 if threads == 1 else 3.0
# Each round runs every peer PASSES times, one after another, and keeps each
# one's best: a burst of other load must then hit both passes of one peer to
# move its figure.
PASSES = 2


def load(folder, num_queries):
    import numpy as np
    queries = np.fromfile(os.path.join(folder, "queries.f32"), dtype=np.float32).reshape(num_queries, -1)
    database = np.fromfile(os.path.join(folder, "database.f32"), dtype=np.float32).reshape(-1, queries.shape[1])
    exact = np.fromfile(os.path.join(folder, "nearest.u64"), dtype=np.uint64).astype(np.int64)
    return queries, database, exact


def worker(kind, folder, num_queries, threads):
    # Runs in a child whose BLAS thread count was fixed before the imports.
    import numpy as np
    queries, database, exact = load(folder, num_queries)
    if kind == "faiss":
        import faiss
        faiss.omp_set_num_threads(1)
        index = faiss.IndexFlatL2(queries.shape[1])
        index.add(database)

        def search():
            return index.search(queries, 1)[1][:, 0]
    else:
        def search():
            norms = np.einsum("ij,ij->i", database, database)
            return np.argmin(norms[None, :] - 2.0 * (queries @ database.T), axis=1)
    best, nearest = None, None
    for _ in range(TIMINGS):
        start = time.perf_counter()
        nearest = search()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(json.dumps({"seconds": best, "agreement": float((nearest == exact).mean())}))


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def run_peer(kind, folder, num_queries, threads, cpus):
    env = blas_peer.peer_environment(OPENBLAS_NUM_THREADS=threads, OMP_NUM_THREADS=1, MKL_NUM_THREADS=threads)
    done = subprocess.run([sys.executable, __file__, "--worker", kind, folder, str(num_queries), str(threads)],
                          env=env, preexec_fn=pinned(cpus), capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr
    return json.loads(done.stdout), ""


def run_peer_or_exit(kind, folder, num_queries, threads, cpus):
    # A peer that was found at start and fails later is a broken run, said as such.
    run, error = run_peer(kind, folder, num_queries, threads, cpus)
    if run is None:
        sys.exit("%s failed on %d thread(s):\n%s" % (kind, threads, error.strip()[-2000:]))
    return run


def run_ours(bench, num_queries, threads, cpus):
    done = subprocess.run([bench, "--queries=%d" % num_queries, "--cores=%d" % threads, "--benchmark_format=json",
                           "--benchmark_repetitions=%d" % TIMINGS], preexec_fn=pinned(cpus), check=True,
                          capture_output=True, text=True)
    times = [entry["real_time"] / 1e3 for entry in json.loads(done.stdout)["benchmarks"]
             if entry.get("run_type") == "iteration"]
    return {"seconds": min(times), "agreement": 1.0}


def main(argv):
    if len(argv) == 6 and argv[1] == "--worker":
        worker(argv[2], argv[3], int(argv[4]), int(argv[5]))
        return
    if len(argv) < 2:
        sys.exit(__doc__)
    bench = argv[1]
    num_queries, thread_counts, rounds = 1000, [1, 6], 3
    for arg in argv[2:]:
        name, _, value = arg.partition("=")
        if name == "--queries":
            num_queries = int(value)
        elif name == "--threads":
            thread_counts = [int(t) for t in value.split(",")]
        elif name == "--rounds":
            rounds = int(value)
        else:
            sys.exit("unknown argument " + arg)
    available = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([bench, "--queries=%d" % num_queries, "--write-instance=" + folder, "--benchmark_filter=^$"],
                       check=True, capture_output=True)
        peers = ["numpy", "faiss"]
        if run_peer("faiss", folder, 1, 1, available[:1])[0] is None:
            print("FAISS (python3-faiss) is not installed: compared with numpy only")
            peers = ["numpy"]
        print(blas_peer.describe_tuning())
        for threads in thread_counts:
            print("numpy's BLAS on %d thread(s): %s" % (threads, blas_peer.blas_kernel(
                sys.executable, OPENBLAS_NUM_THREADS=threads, OMP_NUM_THREADS=1)))
        print("%d queries x %d database vectors x %d components; time of one search in ms (best of %d x %d)" % (
            num_queries, 100 * num_queries, DIMS, PASSES, TIMINGS))
        header = "%-6s %7s %9s" % ("round", "threads", "ours")
        for peer in peers:
            header += " %9s %8s %9s" % (peer, "ratio", "agree")
        print(header)
        ratios = {(peer, t): [] for peer in peers for t in thread_counts}
        ours_best = {}
        for round_number in range(1, rounds + 1):
            for threads in thread_counts:
                if threads > len(available):
                    continue
                cpus = available[-threads:]  # the last CPUs: the first take most interrupts
                best = {}
                for _ in range(PASSES):
                    runs = [("ours", run_ours(bench, num_queries, threads, cpus))]
                    runs += [(peer, run_peer_or_exit(peer, folder, num_queries, threads, cpus)) for peer in peers]
                    for name, run in runs:
                        if name not in best or run["seconds"] < best[name]["seconds"]:
                            best[name] = run
                ours = best["ours"]
                ours_best[threads] = min(ours_best.get(threads, ours["seconds"]), ours["seconds"])
                line = "%-6d %7d %9.1f" % (round_number, threads, ours["seconds"] * 1e3)
                for peer in peers:
                    theirs = best[peer]
                    ratio = theirs["seconds"] / ours["seconds"]
                    ratios[(peer, threads)].append(ratio)
                    line += " %9.1f %8.2f %8.2f%%" % (theirs["seconds"] * 1e3, ratio, 100 * theirs["agreement"])
                print(line, flush=True)
    print("speed of the baseline over each peer (peer time / our time), over the rounds:")
    for (peer, threads), values in ratios.items():
        if values:
            target = target_ratio(threads)
            print("  %-6s %d thread(s): min %.2f  median %.2f  max %.2f  (target at least %.1f: %s)" % (
                peer, threads, min(values), statistics.median(values), max(values), target,
                "met" if min(values) >= target else "missed"))
    print("the baseline's speed as the GFLOP/s of a dense product of every pair (2 x pairs x components / time;"
          " the scan skips two thirds of the components of most pairs), best round:")
    for threads, seconds in sorted(ours_best.items()):
        gflops = 2.0 * num_queries * 100 * num_queries * DIMS / seconds / 1e9
        print("  %d thread(s): %.1f GFLOP/s, %.1f per thread" % (threads, gflops, gflops / threads))


if __name__ == "__main__":
    main(sys.argv)
