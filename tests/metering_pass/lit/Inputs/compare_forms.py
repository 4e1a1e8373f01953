"""Builds one metered source at each given optimisation level in the
optimised and in the reference form, runs each build twice (addresses differ
from run to run) and fails unless all four runs of a level print the same.
Prints each level's figures, one line per call, prefixed with the level.

usage: compare_forms.py WORK SOURCE LEVEL... (the compiler, pass, prelude and
source tree come from the environment that lit.cfg.py sets)
"""
import os
import subprocess
import sys


def run(command):
    subprocess.run(command, check=True)


def main():
    work, source, levels = sys.argv[1], sys.argv[2], sys.argv[3:]
    cxx, plugin = os.environ["VORN_CXX"], os.environ["VORN_METERING_PASS"]
    prelude, tree = os.environ["VORN_PRELUDE"], os.environ["VORN_SOURCE_DIR"]
    inputs = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(work, exist_ok=True)
    support = []
    for name in ("metering_runtime", "measure"):
        out = os.path.join(work, name + ".o")
        run([cxx, "-std=c++20", "-O2", "-DVORN_SIGNATURE_SEED=1ull", "-I", os.path.join(tree, "src"), "-c",
             os.path.join(inputs, name + ".cpp"), "-o", out])
        support.append(out)
    metered = [cxx, "-std=c++20", "-fsized-deallocation", "-Xclang", "-load", "-Xclang", plugin,
               "-fpass-plugin=" + plugin, "-include", prelude, "-mllvm", "-vorn-signature-seed=1"]
    failed = False
    for level in levels:
        outputs = {}
        for form, extra in (("optimised", []), ("reference", ["-mllvm", "-vorn-metering-reference"])):
            binary = os.path.join(work, "%s-%s" % (level.lstrip("-"), form))
            run(metered + extra + [level, "-c", source, "-o", binary + ".o"])
            run([cxx, binary + ".o"] + support + ["-o", binary])
            for attempt in range(2):
                outputs["%s run %d" % (form, attempt + 1)] = subprocess.run(
                    [binary], check=True, capture_output=True, text=True).stdout
        expected = outputs["reference run 1"]
        for name, text in outputs.items():
            if text != expected:
                failed = True
                sys.stderr.write("%s %s differs from the reference:\n%s--- reference:\n%s" %
                                 (level, name, text, expected))
        for line in expected.splitlines():
            print(level, line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
