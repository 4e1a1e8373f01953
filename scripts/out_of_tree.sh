#!/usr/bin/env bash
# The installed host and an out-of-tree plug-in, as a plug-in author uses
# them: installs a build tree, moves the prefix elsewhere (the installed host
# finds its software GPU and kernel module relative to itself), builds
# examples/ as a project of its own against it (find_package(Vorn)) and runs
# one round of the example plug-in on the installed host; its score must be
# the exact baseline. The installed host's module for a real GPU is checked
# too: the metered PTX.
#   scripts/out_of_tree.sh [BUILD_DIR]   (default build/debug, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
work=$PWD/$build/out-of-tree
rm -rf "$work"
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/prefix"
# A PTX for a GPU: metered, no call left that it does not define (where the
# toolkit has a libdevice for the math), and ptxas assembles it (where the
# toolkit has ptxas).
check_ptx() {
  grep -q "__vorn_kernel_fuel_commit" "$1" || { echo "out of tree: $1 is not metered" >&2; exit 1; }
  if [ -f /usr/local/cuda/nvvm/libdevice/libdevice.10.bc ] && grep "\.extern \.func" "$1" >&2; then
    echo "out of tree: $1 calls functions that it does not define" >&2
    exit 1
  fi
  if [ -x /usr/local/cuda/bin/ptxas ]; then
    for arch in sm_80 sm_90; do /usr/local/cuda/bin/ptxas -arch=$arch -o "$1.$arch.cubin" "$1"; done
  fi
}
# On a real GPU the installed host loads the installed metered PTX, the same
# file as the build's. The software GPU stands in as the driver: it runs no
# PTX, so the load fails and names the file.
ptx="$work/prefix/lib/vorn/kernels/vorn_kernels.ptx"
cmp "$ptx" "$build/kernels/vorn_kernels.ptx"
check_ptx "$ptx"
loaded=$(LD_LIBRARY_PATH="$work/prefix/lib/vorn/softgpu" LSAN_OPTIONS=use_tls=0 "$work/prefix/bin/vorn-host" run \
  "$work/prefix/lib/vorn/plugins/libvector_finder_multi.so" --device cuda --queries 10 --fuel 1000000000000 2>&1 || true)
grep -qF "cannot load the host's module '$ptx'" <<<"$loaded" || { echo "out of tree: --device cuda: $loaded" >&2; exit 1; }
# A plug-in author's kernel module built through the installed package.
cmake -S tests/kernel_metering/installed_module -B "$work/kernel_module" -G Ninja -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/kernel_module" >&2
check_ptx "$work/kernel_module/author_kernels.ptx"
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
