#!/usr/bin/env python3
"""The charges inserted into two metered device IR files, compared.

    compare_charges.py FIRST.ll SECOND.ll

For every function, the 64-bit constants of the charges (the amounts added
to the fuel, the constants XORed into the signature, and the constant
incoming values of the accumulators' PHIs, the constants a function adds
to the totals itself, and each commit) in the order they appear. The
two files must list the same functions with the same constants; the
differences are printed and the status is 1. Value names and attribute
numbers do not enter, so the IR of clang's pipeline and of opt compare
alike.
"""
import re
import sys

DEFINE = re.compile(r"^define [^@]*@(\"[^\"]+\"|[\w.$]+)\(")
CHARGE = re.compile(r"= (?:add|xor) i64 (%[\w.]+|-?\d+), (-?\d+)$")
PHI = re.compile(r"= phi i64 (.*)$")
ATOMIC = re.compile(r"atomicrmw (?:add|xor) i64 [^@]*@device_fuel_\w+, i64 (-?\d+) ")
COMMIT = re.compile(r"call void @__vorn_kernel_fuel_commit\(")


def charges(path):
    """{function: [constants]} of one IR file."""
    found = {}
    current = None
    for line in open(path):
        line = line.rstrip()
        match = DEFINE.match(line)
        if match:
            current = found.setdefault(match.group(1), [])
            continue
        if line == "}":
            current = None
        if current is None:
            continue
        match = CHARGE.search(line)
        if match:
            current.extend(int(v) for v in match.groups() if not v.startswith("%"))
            continue
        match = ATOMIC.search(line)
        if match:
            current.append(int(match.group(1)))
            continue
        match = PHI.search(line)
        if match:
            current.extend(int(v) for v in re.findall(r"\[ (-?\d+), ", match.group(1)))
            continue
        if COMMIT.search(line):
            current.append("commit")
    return {name: values for name, values in found.items() if values}


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    first, second = charges(argv[1]), charges(argv[2])
    differences = []
    for name in sorted(set(first) | set(second)):
        if first.get(name) != second.get(name):
            differences.append(f"{name}:\n  {argv[1]}: {first.get(name)}\n  {argv[2]}: {second.get(name)}")
    if not first:
        differences.append(f"{argv[1]} has no charges")
    for difference in differences:
        print(difference)
    if differences:
        return 1
    print(f"{len(first)} functions, {sum(len(v) for v in first.values())} charge constants: identical")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
