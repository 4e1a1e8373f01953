#!/usr/bin/env bash
# Sets everything up and runs every check of a submission:
#   1. the whole test suite in the debug build (AddressSanitizer and
#      UndefinedBehaviorSanitizer, LeakSanitizer at exit), then its install
#      with the example plug-in built against it out of tree;
#   2. the tests labelled `concurrency` under ThreadSanitizer, building only
#      the executables they run;
#   3. every fuzz target for FUZZ_SECONDS (default 60) under ASan and UBSan.
# Any failure of any step fails the run. The time of each step is printed last.
#   VORN_TEST_STEPS: the steps to run (default "debug tsan fuzz")
set -euo pipefail
cd "$(dirname "$0")/.."
steps=${VORN_TEST_STEPS:-debug tsan fuzz}
timings=()
step_started=0
begin() { step_started=$(date +%s); echo "test.sh: $1" >&2; }
end() { timings+=("$1 $(( $(date +%s) - step_started ))s"); }
trap 'printf "test.sh: %s\n" "${timings[@]}" >&2' EXIT

begin setup
scripts/setup.sh
end setup

for step in $steps; do
  case $step in
    debug)
      begin "debug build and tests"
      cmake --preset debug
      cmake --build --preset debug
      ctest --preset debug --no-tests=error
      # The install, moved, and the example plug-in built against it out of tree.
      scripts/out_of_tree.sh build/debug
      end debug
      ;;
    tsan)
      begin "ThreadSanitizer build and concurrency tests"
      cmake --preset tsan
      # The debug build has every test executable, so it knows what the
      # concurrency tests run; build it first when only this step is asked for.
      [ -f build/debug/CTestTestfile.cmake ] || { cmake --preset debug && cmake --build --preset debug; }
      mapfile -t targets < <(scripts/concurrency_targets.py build/debug build/tsan)
      cmake --build --preset tsan --target "${targets[@]}"
      ctest --preset tsan --no-tests=error
      end tsan
      ;;
    fuzz)
      begin "fuzz targets, ${FUZZ_SECONDS:-60}s each"
      scripts/fuzz.sh
      end fuzz
      ;;
    *) echo "test.sh: unknown step $step" >&2; exit 2 ;;
  esac
done
