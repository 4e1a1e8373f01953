#!/usr/bin/env python3
"""Prints instance generation on the software GPU against its two references,
side by side, in several rounds.

Each round runs the Google Benchmark driver once (generation and a memset of
the instance's 101 MB, on 1, 6 and all threads; each figure the best of
REPETITIONS, the repetitions of all of them interleaved in random order) and numpy's float32 standard-normal generation of 25,000,000
values on one core, then prints the times and the ratios with their targets:
generation within 3x of the memset time on all cores, faster per core than
numpy. The rounds show how much a shared machine moves the figures. numpy
runs as its users run it: OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are left out
of its command only.

usage: generation_report.py DRIVER NUMPY_PYTHON [ROUNDS [REPETITIONS]]
"""
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import blas_peer  # noqa: E402

VALUES = 25_000_000

# Times one standard_normal call per repetition; prints the best.
NUMPY_TIMER = r"""
import sys, time
import numpy as np
values, repetitions = map(int, sys.argv[1:3])
rng = np.random.default_rng(12345)
rng.standard_normal(values, dtype=np.float32)  # warm up
best = None
for _ in range(repetitions):
    begin = time.perf_counter()
    rng.standard_normal(values, dtype=np.float32)
    elapsed = time.perf_counter() - begin
    best = elapsed if best is None else min(best, elapsed)
print(best)
"""


def numpy_seconds(python, repetitions):
    done = subprocess.run([python, "-c", NUMPY_TIMER, str(VALUES), str(repetitions)],
                          env=blas_peer.peer_environment(), check=True, capture_output=True, text=True)
    return float(done.stdout.strip())


def benchmark_figures(driver, repetitions):
    """Best repetition per run name -> (seconds, threads, components/s/core)."""
    # Repetitions interleaved at random: a burst of load on a shared machine
    # then falls on generation and memset alike, not on one of them.
    done = subprocess.run([driver, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                           "--benchmark_enable_random_interleaving=true"],
                          check=True, capture_output=True, text=True)
    figures = {}
    for run in json.loads(done.stdout)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        name = run["run_name"].removesuffix("/real_time")
        seconds = run["real_time"] / 1e3
        if name not in figures or seconds < figures[name][0]:
            figures[name] = (seconds, int(run["threads"]), run["components_per_s_per_core"])
    return figures


def main():
    driver, python = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    repetitions = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    memset_ratios, numpy_ratios = {}, []
    print(blas_peer.describe_tuning())
    print(f"numpy's BLAS (unused by its generator, shown for the record): {blas_peer.blas_kernel(python)}")
    print(f"{'round':<6}{'threads':>8}{'generation ms':>15}{'memset ms':>11}{'ratio':>8}")
    for round_number in range(1, rounds + 1):
        figures = benchmark_figures(driver, repetitions)
        counts = sorted({threads for _, threads, _ in figures.values()})
        for threads in counts:
            generation = figures[f"generation/threads:{threads}"][0]
            memset = figures[f"memset/threads:{threads}"][0]
            memset_ratios.setdefault(threads, []).append(generation / memset)
            print(f"{round_number:<6}{threads:>8}{generation * 1e3:>15.2f}{memset * 1e3:>11.2f}"
                  f"{generation / memset:>8.2f}", flush=True)
        numpy_one = numpy_seconds(python, repetitions)
        numpy_ratios.append(figures["generation/threads:1"][2] / (VALUES / numpy_one))
        print(f"{round_number:<6}{'numpy':>8}{numpy_one * 1e3:>15.2f}  (standard normals, one core; "
              f"generation per core {numpy_ratios[-1]:.2f}x its rate)", flush=True)
    print("generation time / memset time over the rounds:")
    for threads, values in sorted(memset_ratios.items()):
        print(f"  {threads:>2} thread(s): min {min(values):.2f}  median {statistics.median(values):.2f}  "
              f"max {max(values):.2f}")
    all_cores = max(memset_ratios)
    median = statistics.median(memset_ratios[all_cores])
    print(f"all cores, median {median:.2f} (target at most 3): {'met' if median <= 3 else 'missed'}")
    median_numpy = statistics.median(numpy_ratios)
    print(f"generation / numpy rate per core, median {median_numpy:.2f} (target above 1): "
          f"{'met' if median_numpy > 1 else 'missed'}")


if __name__ == "__main__":
    main()
