#!/usr/bin/env python3
"""Prints the build targets that the tests labelled `concurrency` run.

The list is read from a build tree where every test executable is built (the
debug build), so the ThreadSanitizer build only builds what it runs:
    concurrency_targets.py <built tree> <tree to build>
A test whose command is not a target of the tree to build is an error: the
sanitized run would otherwise skip it in silence.
"""
import json
import os
import subprocess
import sys


def main() -> int:
    built, wanted = sys.argv[1], sys.argv[2]
    shown = subprocess.run(["ctest", "--test-dir", built, "-N", "-L", "concurrency", "--show-only=json-v1"],
                           check=True, capture_output=True, text=True).stdout
    tests = json.loads(shown).get("tests", [])
    if not tests:
        print(f"concurrency_targets: no test labelled concurrency in {built}", file=sys.stderr)
        return 1
    listed = subprocess.run(["ninja", "-C", wanted, "-t", "targets", "all"],
                            check=True, capture_output=True, text=True).stdout
    known = {line.split(":", 1)[0] for line in listed.splitlines()}
    targets = set()
    for test in tests:
        name = os.path.basename(test["command"][0])
        if name not in known:
            print(f"concurrency_targets: {test['name']} runs {name}, which is not a target", file=sys.stderr)
            return 1
        targets.add(name)
    print("\n".join(sorted(targets)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
