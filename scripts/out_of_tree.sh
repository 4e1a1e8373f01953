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
# The example built three ways: metered code has one optimisation level
# whatever the build type, so the three libraries charge the same fuel and
# signature and carry the same code (AddressSanitizer's checks change with
# debug information, so in a sanitized install only the two builds with -g,
# Debug and RelWithDebInfo, are compared byte for byte); the Release one also
# scores the exact baseline.
build_example() {
  cmake -S examples -B "$work/example-$1" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE="$1" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$work/example-$1" -j 3 >&2
}
build_types=(Release Debug RelWithDebInfo)
pids=()
for type in "${build_types[@]}"; do
  build_example "$type" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
for type in "${build_types[@]}"; do
  objcopy -O binary --only-section=.text "$work/example-$type/libexample_solver.so" "$work/example-$type.text"
  # LeakSanitizer (in sanitized builds) cannot walk the dynamic TLS of dlopen-ed kernel modules.
  LSAN_OPTIONS=use_tls=0 "$work/prefix/bin/vorn-host" run "$work/example-$type/libexample_solver.so" --queries 50 \
    --fuel 1000000000000 --json $([ "$type" = Release ] && echo --baseline) >"$work/report-$type.json"
done
sanitized=$(grep -q 'set(VORN_SANITIZE "")' "$work/prefix/lib/cmake/Vorn/VornConfig.cmake" && echo 0 || echo 1)
python3 - "$work" "$sanitized" "${build_types[@]}" <<'CHECK'
import filecmp, json, sys
work, sanitized, types = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
reports = {t: json.load(open(f"{work}/report-{t}.json")) for t in types}
release = reports["Release"]
assert release["outcome"] == "success", release["outcome"]
assert release["score"] is not None and release["score"] == release["baseline"], (release["score"], release["baseline"])
print(f"out of tree: the example built against the installed package scores {release['score']:.6f}, the exact baseline")
def figures(report):
    return {"outcome": report["outcome"], "fuel_used": report["fuel_used"],
            "signature": report["counters"]["__runtime_signature"]["difference"],
            "solutions": [s["text"] for s in report["solutions"]]}
for t in types[1:]:
    assert figures(reports[t]) == figures(release), (t, figures(reports[t]), "Release", figures(release))
same_code = [("Debug", "RelWithDebInfo")] + ([] if sanitized else [("Release", "Debug")])
for a, b in same_code:
    assert filecmp.cmp(f"{work}/example-{a}.text", f"{work}/example-{b}.text", shallow=False), \
        f"the {a} and {b} builds of the example differ in their code"
print(f"out of tree: {', '.join(types)} builds of the example charge fuel {release['fuel_used']} and signature "
      f"{figures(release)['signature']}; the code of " + ", ".join(f"{a} and {b}" for a, b in same_code) + " is one")
CHECK
