#!/usr/bin/env python3
"""Assembles a kernel module's PTX with `ptxas -v` for one GPU architecture
and checks every kernel against what its launch shape allows: no spill to
local memory, a stack frame of at most 1 KiB, and at most 65536 / T registers
per thread (the register file shared by a block of T threads; 255 at most).
A kernel without a launch shape in SHAPES fails: a new kernel must say how
it is launched.

usage: ptxas_limits.py PTXAS PTX ARCH
"""
import re
import subprocess
import sys

# Threads per block of every kernel of the host's module, as launched; every
# module holds these.
HOST_SHAPES = {
    "generate_clusters": 1024,
    "generate_vectors": 1024,
    "evaluate_total_distance": 1,
    "finalize_kernel": 1,
    "exact_nearest": 256,
}
# The kernels plug-ins of this tree add to their modules.
SHAPES = dict(HOST_SHAPES, example_nearest=256)
MAX_STACK_BYTES = 1024


def main(ptxas, ptx, arch):
    done = subprocess.run([ptxas, "-v", "-arch=" + arch, ptx, "-o", "/dev/null"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("ptxas failed:\n" + done.stderr)
    figures, kernel = {}, None
    for line in done.stderr.splitlines():
        if m := re.search(r"Compiling entry function '(\w+)'", line):
            kernel = m.group(1)
            figures[kernel] = {}
        elif kernel and (m := re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads",
                                        line)):
            figures[kernel].update(stack=int(m.group(1)), spill_stores=int(m.group(2)), spill_loads=int(m.group(3)))
        elif kernel and (m := re.search(r"Used (\d+) registers", line)):
            figures[kernel]["registers"] = int(m.group(1))
    failures = []
    for name, f in sorted(figures.items()):
        print("%-26s %s: %3d registers, %4d bytes stack, %d/%d bytes spilled" % (
            name, arch, f.get("registers", -1), f.get("stack", -1), f.get("spill_stores", -1),
            f.get("spill_loads", -1)))
        if name not in SHAPES:
            failures.append("%s: no launch shape in %s" % (name, __file__))
            continue
        budget = min(255, 65536 // SHAPES[name])
        if len(f) != 4:
            failures.append("%s: ptxas printed no complete figures" % name)
        elif f["spill_stores"] or f["spill_loads"]:
            failures.append("%s: spills to local memory" % name)
        elif f["stack"] > MAX_STACK_BYTES:
            failures.append("%s: %d bytes of stack, above %d" % (name, f["stack"], MAX_STACK_BYTES))
        elif f["registers"] > budget:
            failures.append("%s: %d registers, above the %d of blocks of %d threads" % (
                name, f["registers"], budget, SHAPES[name]))
    missing = sorted(set(HOST_SHAPES) - set(figures))
    if missing:
        failures.append("kernels not in the PTX: " + ", ".join(missing))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
