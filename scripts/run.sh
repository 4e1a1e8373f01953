#!/usr/bin/env bash
# Sets everything up, builds the release preset and runs the main job: one
# benchmark round of the plug-in on the software GPU, 1000 queries, with the
# exact baseline beside it. Extra arguments go to `vorn-host run`
# (for example --json, --seed TEXT, --fuel N). Set-up and build output goes
# to standard error, so standard output is the report alone
# (`scripts/run.sh --json | python3 -m json.tool`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake --preset release >&2
cmake --build --preset release >&2
exec build/release/host/vorn-host run build/release/src/entry_point/libvector_finder_multi.so \
  --queries 1000 --baseline "$@"
