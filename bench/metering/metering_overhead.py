#!/usr/bin/env python3
"""Prints the metering overhead of each workload built three ways.

Instruction counts come from callgrind, counting only inside the workload
function; times come from the Google Benchmark driver. Both are printed as
ratios against the unmetered build of the same workload.

usage: metering_overhead.py DRIVER UNMETERED METERED PROFILED
"""
import json
import os
import re
import subprocess
import sys
import tempfile


WORKLOADS = ["json", "sort", "allocation", "arithmetic"]
TARGET = 1.15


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
            [driver, "--benchmark_format=json", "--benchmark_min_time=0.5"],
            check=True, env=env, capture_output=True, text=True)
    times = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        workload, build = entry["name"].split("/")[:2]
        times[(workload, build)] = entry["real_time"]
    return times


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    driver, *libraries = argv[1:]
    names = ["unmetered", "metered", "profile_instr"]
    counts = {(workload, name): callgrind_instructions(driver, lib, workload)
              for workload in WORKLOADS for name, lib in zip(names, libraries)}
    times = benchmark_times(driver)
    print("%-11s %-14s %14s %8s %11s %8s" % ("workload", "build", "instructions", "ratio", "time (ms)", "ratio"))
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


if __name__ == "__main__":
    main(sys.argv)
