#!/usr/bin/env python3
"""The software GPU's bulk memory operations over plain host threads doing the
same (memset or memcpy of 400 MB at the same thread count), in rounds.

Each round runs memory_bench once per library given (the software GPU's
folder on LD_LIBRARY_PATH, so one binary measures several builds side by side),
in an order that rotates from round to round; each figure is the best of the
round's repetitions. It prints, per library, operation and thread count,
the ratio's min / median / max over the rounds (target at least 0.8) and the
load average before each round.

usage: memory_report.py BENCH [--library=NAME=FOLDER]... [--rounds=3] [--repetitions=3] [--filter=REGEX]
"""
import json
import os
import re
import statistics
import subprocess
import sys
from collections import defaultdict


def run(bench, folder, repetitions, filter_regex):
    env = dict(os.environ)
    if folder:
        env["LD_LIBRARY_PATH"] = folder + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    command = [bench, "--benchmark_format=json", "--benchmark_repetitions=%d" % repetitions,
               "--benchmark_enable_random_interleaving=true"]
    if filter_regex:
        command.append("--benchmark_filter=" + filter_regex)
    done = subprocess.run(command, env=env, check=True, capture_output=True, text=True)
    best = {}
    for entry in json.loads(done.stdout)["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        found = re.match(r"(\w+)/threads:(\d+)", entry["run_name"])
        name = "%s/threads:%s" % found.groups()
        rate = entry["bytes_per_second"]
        best[name] = max(best.get(name, 0.0), rate)
    return best


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    bench, libraries, rounds, repetitions, filter_regex = argv[1], [], 3, 3, ""
    for arg in argv[2:]:
        name, _, value = arg.partition("=")
        if name == "--library":
            label, _, folder = value.partition("=")
            libraries.append((label, folder))
        elif name == "--rounds":
            rounds = int(value)
        elif name == "--repetitions":
            repetitions = int(value)
        elif name == "--filter":
            filter_regex = value
        else:
            sys.exit("unknown argument " + arg)
    if not libraries:
        libraries = [("this build", "")]
    ratios = defaultdict(list)  # (library, operation, threads) -> ratios
    rates = defaultdict(list)
    for round_number in range(rounds):
        order = libraries[round_number % len(libraries):] + libraries[:round_number % len(libraries)]
        for label, folder in order:
            print("round %d, %s, load average %s" % (round_number + 1, label, " ".join(
                "%.1f" % x for x in os.getloadavg())), flush=True)
            best = run(bench, folder, repetitions, filter_regex)
            for name, rate in best.items():
                operation, _, threads = name.partition("/threads:")
                if operation.startswith("host_"):
                    continue
                peer = best.get(("host_memset" if operation.startswith("memset") else "host_memcpy") +
                                "/threads:" + threads)
                rates[(label, operation, int(threads))].append(rate / 1e9)
                if peer:
                    ratios[(label, operation, int(threads))].append(rate / peer)
            for name in sorted(n for n in best if n.startswith("host_")):
                operation, _, threads = name.partition("/threads:")
                rates[(label, operation, int(threads))].append(best[name] / 1e9)
    print("GB/s and bandwidth over the host peer's at the same thread count, min / median / max over %d rounds:"
          % rounds)
    print("%-12s %-18s %7s %24s %22s" % ("library", "operation", "threads", "GB/s", "ratio (target >= 0.8)"))
    for key in sorted(rates):
        label, operation, threads = key
        r = rates[key]
        line = "%-12s %-18s %7d %8.1f %7.1f %7.1f" % (label, operation, threads, min(r), statistics.median(r), max(r))
        if ratios.get(key):
            q = ratios[key]
            line += "   %6.2f %6.2f %6.2f" % (min(q), statistics.median(q), max(q))
        print(line)


if __name__ == "__main__":
    main(sys.argv)
