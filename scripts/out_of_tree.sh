#!/usr/bin/env bash
# The installed host and out-of-tree plug-ins, as a plug-in author uses
# them: installs a build tree, moves the prefix elsewhere (the installed host
# finds its software GPU and kernel module relative to itself), then
#  - copies the installed example folder (share/vorn/examples/example_solver)
#    and builds it as it stands against the moved install (find_package(Vorn)),
#    as Release, Debug and RelWithDebInfo, which charge one fuel and signature;
#    its round on the installed host scores the exact baseline, its device
#    fuel is the same at SOFTGPU_THREADS 1 and 6, and bench --verify finds no
#    difference;
#  - builds a computed-goto interpreter plug-in (tests/metering_pass/interp_plugin)
#    whose author asks -O0, -O2 and -O3: one fuel and signature, run after run;
#  - builds a second plug-in with a kernel of its own (tests/host/kernel_fixture)
#    and runs it with and without --sandbox: device fuel > 0, the same at 1
#    and 6 threads, its score that of its CPU reference, and the same score
#    and device fuel from its PTX (--device cuda, the software GPU standing in);
#  - checks the installed host's PTX and the plug-ins' (metered, complete,
#    assembled for sm_80 and sm_90 where the toolkit has ptxas).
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
# file as the build's. The software GPU stands in as the driver (it runs PTX
# too): the round of a plug-in without kernels of its own runs on that file.
ptx="$work/prefix/lib/vorn/kernels/vorn_kernels.ptx"
cmp "$ptx" "$build/kernels/vorn_kernels.ptx"
check_ptx "$ptx"
LD_LIBRARY_PATH="$work/prefix/lib/vorn/softgpu" LSAN_OPTIONS=use_tls=0 "$work/prefix/bin/vorn-host" run \
  "$work/prefix/lib/vorn/plugins/libvector_finder_multi.so" --device cuda --queries 10 --fuel 1000000000000 --json \
  >"$work/retired.cuda.json" 2>/dev/null
python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))["module"]; assert m == sys.argv[2], (m, sys.argv[2])' \
  "$work/retired.cuda.json" "$ptx"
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
# The example's folder as installed, copied and built as it stands.
cp -r "$work/prefix/share/vorn/examples/example_solver" "$work/example_source"
build_example() {
  cmake -S "$work/example_source" -B "$work/example-$1" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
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
# LeakSanitizer (in sanitized builds) cannot walk the dynamic TLS of dlopen-ed kernel modules.
export LSAN_OPTIONS=use_tls=0
host="$work/prefix/bin/vorn-host"

# A computed-goto interpreter in a plug-in whose author asks -O0, -O2 or -O3
# (in CMAKE_CXX_FLAGS and in the target's own options): the metered code is
# built at the package's one level all the same, so the three charge one
# fuel and signature, on every run.
levels=(O0 O2 O3)
pids=()
for level in "${levels[@]}"; do
  (cmake -S tests/metering_pass/interp_plugin -B "$work/interp-$level" -G Ninja -DCMAKE_C_COMPILER=clang-14 \
     -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS=-$level" "-DINTERP_OPTIONS=-$level" \
     -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null && cmake --build "$work/interp-$level" -j 3 >&2) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
for level in "${levels[@]}"; do
  for run in 1000.a 1000.b 2000; do
    "$host" run "$work/interp-$level/libinterp_solver.so" --queries 10 --fuel 1000000000000 --json \
      --hyperparameters "{\"steps\": ${run%.*}}" >"$work/interp-$level.$run.json"
  done
done
python3 - "$work" "${levels[@]}" <<'CHECK'
import json, sys
work, levels = sys.argv[1], sys.argv[2:]
def figures(level, run):
    r = json.load(open(f"{work}/interp-{level}.{run}.json"))
    assert r["outcome"] == "success", (level, run, r["outcome"], r["error"])
    return r["fuel_used"], r["counters"]["__runtime_signature"]["difference"]
first = figures(levels[0], "1000.a")
for level in levels:
    assert figures(level, "1000.a") == figures(level, "1000.b") == first, (level, figures(level, "1000.a"), first)
    assert figures(level, "2000") == figures(levels[0], "2000"), (level, figures(level, "2000"))
per_step = (figures(levels[0], "2000")[0] - first[0]) / 1000
print(f"out of tree: the interpreter plug-in asked for {', '.join('-' + l for l in levels)} charges fuel {first[0]} "
      f"and signature {first[1]} at 1000 steps, {per_step:g} fuel a step, on every run")
CHECK
configure() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$2" -j 5 >&2
}
# One round's report as JSON, with SOFTGPU_THREADS=$1.
round() {
  local threads=$1 out=$2
  shift 2
  SOFTGPU_THREADS=$threads "$host" run "$@" --fuel 1000000000000 --json >"$out"
}

# The example (its Release build above): device fuel the same at 1 and 6
# threads, and bench --verify finds no difference.
check_ptx "$work/example-Release/libexample_solver.kernels.ptx"
round 1 "$work/example.1.json" "$work/example-Release/libexample_solver.so" --queries 50 --baseline
round 6 "$work/example.6.json" "$work/example-Release/libexample_solver.so" --queries 50 --baseline
# The installed example plug-in runs on its installed module, and with
# --check on its installed checked module; a plug-in without kernels on the
# host's checked module.
round 6 "$work/example.installed.json" "$work/prefix/lib/vorn/plugins/libexample_solver.so" --queries 50
round 6 "$work/example.checked.json" "$work/prefix/lib/vorn/plugins/libexample_solver.so" --queries 50 --check
round 6 "$work/retired.checked.json" "$work/prefix/lib/vorn/plugins/libvector_finder_multi.so" --queries 10 --check
for threads in 1 6; do
  SOFTGPU_THREADS=$threads "$host" bench "$work/example-Release/libexample_solver.so" --queries 50 --nonces 2 --verify \
    --fuel 1000000000000 >"$work/example.bench.$threads.jsonl" 2>"$work/example.bench.$threads.err"
  grep -q "verify: 0 of 2 rounds differed" "$work/example.bench.$threads.err" ||
    { cat "$work/example.bench.$threads.err" >&2; echo "out of tree: the example differs under --verify" >&2; exit 1; }
done

# A second plug-in with a kernel of its own.
configure tests/host/kernel_fixture "$work/author"
check_ptx "$work/author/libauthor_solver.kernels.ptx"
author="$work/author/libauthor_solver.so"
round 1 "$work/author.cpu.json" "$author" --queries 70 --hyperparameters '{"on": "cpu"}'
round 1 "$work/author.1.json" "$author" --queries 70
round 6 "$work/author.6.json" "$author" --queries 70
# Its PTX, with the software GPU standing in for a GPU.
LD_LIBRARY_PATH="$work/prefix/lib/vorn/softgpu" round 6 "$work/author.cuda.json" "$author" --queries 70 \
  --device cuda 2>/dev/null
sandboxed=$work/author.sandbox.json
if ! round 6 "$sandboxed" "$author" --queries 70 --sandbox 2>"$work/author.sandbox.err"; then
  grep -q "the sandbox cannot be made" "$work/author.sandbox.err" || { cat "$work/author.sandbox.err" >&2; exit 1; }
  echo "out of tree: no sandbox here ($(cat "$work/author.sandbox.err")); the sandboxed round is skipped" >&2
  sandboxed=""
fi

python3 - "$work" "$sandboxed" <<'CHECK'
import json, os, sys
work, sandboxed = sys.argv[1], sys.argv[2]
def report(name):
    r = json.load(open(os.path.join(work, name)))
    assert r["outcome"] == "success", (name, r["outcome"], r["error"])
    return r
one, six = report("example.1.json"), report("example.6.json")
assert one["score"] is not None and one["score"] == one["baseline"], (one["score"], one["baseline"])
assert one["device_fuel_total"] > 0
assert (one["device_fuel_total"], one["device_fuel_signature"]) == (six["device_fuel_total"], six["device_fuel_signature"])
installed = report("example.installed.json")
assert installed["module"].endswith("/lib/vorn/plugins/libexample_solver.kernels.so"), installed["module"]
checked = report("example.checked.json")
assert checked["module"].endswith("/lib/vorn/plugins/libexample_solver.kernels.checked.so"), checked["module"]
assert checked["score"] == installed["score"], (checked["score"], installed["score"])
retired = json.load(open(os.path.join(work, "retired.checked.json")))
assert retired["module"].endswith("/lib/vorn/kernels/vorn_kernels.checked.so"), retired["module"]
print("out of tree: with --check the installed plug-ins run on the installed checked modules, with the same score")
print(f"out of tree: the example built from its installed folder scores {one['score']:.6f}, the exact baseline, "
      f"with device fuel {one['device_fuel_total']} at 1 and 6 threads")
cpu, a1, a6 = report("author.cpu.json"), report("author.1.json"), report("author.6.json")
assert a1["module"].endswith("/author/libauthor_solver.kernels.so"), a1["module"]
assert a1["score"] is not None and a1["score"] == cpu["score"], (a1["score"], cpu["score"])
assert a1["device_fuel_total"] > 0
assert (a1["device_fuel_total"], a1["device_fuel_signature"]) == (a6["device_fuel_total"], a6["device_fuel_signature"])
on_ptx = report("author.cuda.json")
assert on_ptx["module"].endswith("/author/libauthor_solver.kernels.ptx"), on_ptx["module"]
assert (on_ptx["score"], on_ptx["device_fuel_total"]) == (a1["score"], a1["device_fuel_total"]), on_ptx
if sandboxed:
    boxed = report("author.sandbox.json")
    assert (boxed["score"], boxed["device_fuel_total"]) == (a1["score"], a1["device_fuel_total"])
print(f"out of tree: a plug-in with its own kernel scores {a1['score']:.6f} as its CPU reference does, "
      f"device fuel {a1['device_fuel_total']} at 1 and 6 threads, from its PTX too"
      + (" and sandboxed" if sandboxed else ""))
CHECK
