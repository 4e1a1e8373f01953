#!/usr/bin/env bash
# Sets everything up, builds the release preset and runs the main job: a
# benchmark round of the shipped plug-in on the software GPU, 1000 queries,
# with the exact baseline beside it, then the same round of the example
# plug-in (a solver that works: its score against the baseline, its fuel,
# device fuel and times), and two lines on what the first round's error
# means and what to try next. Extra arguments go to both `vorn-host run`s
# (for example --json, --seed TEXT, --fuel N). Set-up and build output goes
# to standard error, so standard output is the two reports and the two lines
# (with --json: the two reports alone, one JSON document each).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake --preset release >&2
cmake --build --preset release >&2
host=build/release/host/vorn-host
shipped=build/release/src/entry_point/libvector_finder_multi.so
example=build/release/examples/libexample_solver.so
"$host" run "$shipped" --queries 1000 --baseline "$@"
json=false
for argument in "$@"; do [ "$argument" = --json ] && json=true; done
$json || echo
"$host" run "$example" --queries 1000 --baseline "$@"
$json && exit 0
echo
echo "The shipped plug-in's solver is retired: \"This algorithm is no longer compatible.\" is its answer to every round, so it saves no solution; the example above solves the same instance."
echo "Next: $host bench $example $shipped --queries 1000 --nonces 10 --baseline   (both on ten instances, compared)"
