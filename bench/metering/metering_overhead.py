#!/usr/bin/env python3
"""Prints the metering overhead of each workload built three ways.

Instruction counts come from callgrind, counting only inside the workload
function (callgrind counts a locked read-modify-write as one instruction,
so the time ratio is printed beside it); times are the median of repeated
runs of the Google Benchmark driver, the builds' repetitions interleaved at
random so that a burst of load falls on all of them alike. Both are printed
as ratios against the unmetered build of the same workload. `unbounded` is
the metered build without the checks that bound uncommitted fuel: the last
lines give what the bound costs in instructions.

usage: metering_overhead.py DRIVER UNMETERED METERED UNBOUNDED PROFILED
"""
import json
import os
import re
import subprocess
import sys
import tempfile


WORKLOADS = ["json", "sort", "allocation", "arithmetic"]
TARGET = 1.15
BOUND_TARGET = 1.02
REPETITIONS = 9


def callgrind_instructions(driver, library, workload):
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(scratch, "profile.profraw"))
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
             "--toggle-collect=metering_bench_workload", driver, "--once", library, workload],
            check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as data:
            for line in data:
                match = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if match:
                    return int(match.group(1))
    raise RuntimeError("callgrind wrote no totals for %s %s" % (library, workload))


def benchmark_times(driver):
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(scratch, "profile.profraw"))
        result = subprocess.run(
            [driver, "--benchmark_format=json", "--benchmark_min_time=0.2",
             "--benchmark_repetitions=%d" % REPETITIONS, "--benchmark_enable_random_interleaving=true",
             "--benchmark_report_aggregates_only=true"],
            check=True, env=env, capture_output=True, text=True)
    times = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        workload, build = entry["run_name"].split("/")[:2]
        times[(workload, build)] = entry["real_time"]
    return times


def main(argv):
    if len(argv) != 6:
        sys.exit(__doc__)
    driver, *libraries = argv[1:]
    names = ["unmetered", "metered", "unbounded", "profile_instr"]
    counts = {(workload, name): callgrind_instructions(driver, lib, workload)
              for workload in WORKLOADS for name, lib in zip(names, libraries)}
    times = benchmark_times(driver)
    print("%-11s %-14s %14s %8s %11s %8s" % ("workload", "build", "instructions", "ratio", "median (ms)", "ratio"))
    verdicts = []
    for workload in WORKLOADS:
        base_count, base_time = counts[(workload, "unmetered")], times[(workload, "unmetered")]
        for name in names:
            count, time = counts[(workload, name)], times[(workload, name)]
            print("%-11s %-14s %14d %8.3f %11.2f %8.3f" % (
                workload, name, count, count / base_count, time, time / base_time))
        metered = counts[(workload, "metered")] / base_count
        profiled = counts[(workload, "profile_instr")] / base_count
        verdicts.append("%s %.3f (profile-instr %.3f) %s" % (
            workload, metered, profiled, "met" if metered <= TARGET and metered < profiled else "NOT met"))
    print("metered/unmetered instructions, target <= %.2f and below profile-instr:" % TARGET)
    for verdict in verdicts:
        print("  " + verdict)
    print("metered/unbounded instructions (the bound on uncommitted fuel), target <= %.2f:" % BOUND_TARGET)
    for workload in WORKLOADS:
        cost = counts[(workload, "metered")] / counts[(workload, "unbounded")]
        time = times[(workload, "metered")] / times[(workload, "unbounded")]
        print("  %s %.4f (time %.3f) %s" % (workload, cost, time, "met" if cost <= BOUND_TARGET else "NOT met"))


if __name__ == "__main__":
    main(sys.argv)
