#!/usr/bin/env bash
# The installed host and an out-of-tree plug-in, as a plug-in author uses
# them: installs a build tree, moves the prefix elsewhere (the installed host
# finds its software GPU and kernel module relative to itself), builds
# examples/ as a project of its own against it (find_package(Vorn)) and runs
# one round of the example plug-in on the installed host; its score must be
# the exact baseline.
#   scripts/out_of_tree.sh [BUILD_DIR]   (default build/debug, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
work=$PWD/$build/out-of-tree
rm -rf "$work"
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
cmake -S examples -B "$work/example" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/example" -j 5 >&2
# LeakSanitizer (in sanitized builds) cannot walk the dynamic TLS of dlopen-ed kernel modules.
LSAN_OPTIONS=use_tls=0 "$work/prefix/bin/vorn-host" run "$work/example/libexample_solver.so" --queries 50 \
  --fuel 1000000000000 --baseline --json >"$work/report.json"
python3 - "$work/report.json" <<'CHECK'
import json, sys
report = json.load(open(sys.argv[1]))
assert report["outcome"] == "success", report["outcome"]
assert report["score"] is not None and report["score"] == report["baseline"], (report["score"], report["baseline"])
print(f"out of tree: the example built against the installed package scores {report['score']:.6f}, the exact baseline")
CHECK
