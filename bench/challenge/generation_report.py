#!/usr/bin/env python3
"""Prints instance generation on the software GPU against its two references.

Runs the Google Benchmark driver (generation and memset, one core and all
cores) and numpy's float32 standard-normal generation of 25,000,000 values
(one process, and one process per core sharing the values), then prints
components per second per core and the two ratios with their targets:
generation within 3x of the memset time on all cores, faster per core than
numpy. Every figure is the best of REPETITIONS (default 5).

usage: generation_report.py DRIVER NUMPY_PYTHON [REPETITIONS]
"""
import json
import os
import subprocess
import sys

VALUES = 25_000_000

# Times one standard_normal call per repetition in each of `processes` workers
# that start together; prints the best repetition's wall time of the slowest worker.
NUMPY_TIMER = r"""
import multiprocessing as mp, sys, time
import numpy as np

def worker(count, start, repetitions, out):
    rng = np.random.default_rng(12345)
    rng.standard_normal(count, dtype=np.float32)  # warm up
    times = []
    for _ in range(repetitions):
        start.wait()
        begin = time.perf_counter()
        rng.standard_normal(count, dtype=np.float32)
        times.append(time.perf_counter() - begin)
    out.put(times)

values, processes, repetitions = map(int, sys.argv[1:4])
start, out = mp.Barrier(processes), mp.Queue()
workers = [mp.Process(target=worker, args=((values + processes - 1) // processes, start, repetitions, out))
           for _ in range(processes)]
for w in workers: w.start()
results = [out.get() for _ in workers]
for w in workers: w.join()
print(min(max(r[i] for r in results) for i in range(repetitions)))
"""


def numpy_seconds(python, processes, repetitions):
    done = subprocess.run([python, "-c", NUMPY_TIMER, str(VALUES), str(processes), str(repetitions)],
                          check=True, capture_output=True, text=True)
    return float(done.stdout.strip())


def benchmark_figures(driver, repetitions):
    """The best repetition of each run: the machine may be shared, and other
    work only ever makes a run slower."""
    done = subprocess.run([driver, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}"],
                          check=True, capture_output=True, text=True)
    figures = {}
    for run in json.loads(done.stdout)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        name = run["run_name"].removesuffix("/real_time")
        seconds = run["real_time"] / 1e3
        if name not in figures or seconds < figures[name][0]:
            figures[name] = (seconds, run["threads"], run["components_per_s_per_core"])
    return figures


def main():
    driver, python = sys.argv[1], sys.argv[2]
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    cores = os.cpu_count() or 1
    figures = benchmark_figures(driver, repetitions)
    numpy_one = numpy_seconds(python, 1, repetitions)
    numpy_all = numpy_seconds(python, cores, repetitions)
    figures["numpy/one_core"] = (numpy_one, 1, VALUES / numpy_one)
    figures["numpy/all_cores"] = (numpy_all, cores, VALUES / numpy_all / cores)

    print(f"{'run':<22}{'threads':>8}{'time ms':>10}{'components/s/core':>20}")
    for name in ("generation/one_core", "generation/all_cores", "memset/one_core", "memset/all_cores",
                 "numpy/one_core", "numpy/all_cores"):
        seconds, threads, rate = figures[name]
        print(f"{name:<22}{int(threads):>8}{seconds * 1e3:>10.2f}{rate:>20.3e}")

    memset_ratio = figures["generation/all_cores"][0] / figures["memset/all_cores"][0]
    numpy_ratio = figures["generation/one_core"][2] / figures["numpy/one_core"][2]
    print(f"generation / memset time, all cores: {memset_ratio:.2f} (target at most 3): "
          f"{'met' if memset_ratio <= 3 else 'missed'}")
    print(f"generation / numpy rate, per core:   {numpy_ratio:.2f} (target above 1): "
          f"{'met' if numpy_ratio > 1 else 'missed'}")


if __name__ == "__main__":
    main()
