#!/usr/bin/env python3
"""Prints the metering overhead of one workload built three ways.

Instruction counts come from callgrind, counting only inside the workload
function; times come from the Google Benchmark driver. Both are printed as
ratios against the unmetered build.

usage: metering_overhead.py DRIVER UNMETERED METERED PROFILED
"""
import json
import os
import re
import subprocess
import sys
import tempfile


def callgrind_instructions(driver, library):
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(scratch, "profile.profraw"))
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
             "--toggle-collect=metering_bench_workload", driver, "--once", library],
            check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as data:
            for line in data:
                match = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if match:
                    return int(match.group(1))
    raise RuntimeError("callgrind wrote no totals for " + library)


def benchmark_times(driver):
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(scratch, "profile.profraw"))
        result = subprocess.run(
            [driver, "--benchmark_format=json", "--benchmark_min_time=0.5"],
            check=True, env=env, capture_output=True, text=True)
    times = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        times[entry["name"].split("/")[-1]] = entry["real_time"]
    return times


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    driver, *libraries = argv[1:]
    names = ["unmetered", "metered", "profile_instr"]
    counts = {name: callgrind_instructions(driver, lib) for name, lib in zip(names, libraries)}
    times = benchmark_times(driver)
    print("%-14s %16s %10s %12s %10s" % ("build", "instructions", "ratio", "time (ms)", "ratio"))
    for name in names:
        print("%-14s %16d %10.3f %12.2f %10.3f" % (
            name, counts[name], counts[name] / counts["unmetered"],
            times[name], times[name] / times["unmetered"]))
    metered = counts["metered"] / counts["unmetered"]
    profiled = counts["profile_instr"] / counts["unmetered"]
    print("metered/unmetered instructions %.3f (target <= 1.3), profile-instr %.3f: %s" % (
        metered, profiled, "met" if metered <= 1.3 and metered < profiled else "NOT met"))


if __name__ == "__main__":
    main(sys.argv)
