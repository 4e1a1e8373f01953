#!/usr/bin/env bash
# Sets everything up, builds the release preset and runs the main job: one
# benchmark round of the plug-in on the software GPU.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/host/vorn-host help build/release/src/entry_point/libvector_finder_multi.so "$@"
