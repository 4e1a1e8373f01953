#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time under
# ASan and UBSan, FUZZ_JOBS targets at a time. A crash, leak, timeout or
# sanitizer report fails the run; the log of a failing target is shown.
#   FUZZ_SECONDS: time per target (default 60)
#   FUZZ_JOBS: targets run at once (default: the number of cores, at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores < 4 ? cores : 4 ))}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
build=build/fuzz
mapfile -t entries < <(grep -v '^$' "$build/fuzz_targets.txt")
if ((${#entries[@]} == 0)); then
  echo "fuzz: no fuzz targets in $build/fuzz_targets.txt" >&2
  exit 1
fi

# Runs one target on a copy of its corpus (the seeds in the repository stay as
# they are), prints its log's statistics and records its status.
run_target() {
  local target=$1 corpus=$2 environment=$3 options=$4 work status=0
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  env ${environment:+"$environment"} "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$build/$target-" $options "$work" >"$build/$target.log" 2>&1 || status=$?
  rm -rf "$work"
  local executed added
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" | tail -n 1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$build/$target.log" | tail -n 1)
  if ((status != 0)); then
    { echo "fuzz: $target FAILED with status $status (log: $build/$target.log)"; tail -n 60 "$build/$target.log"; } >&2
  else
    echo "fuzz: $target passed: ${executed:-?} executions, ${added:-?} new units in ${seconds}s" >&2
  fi
  echo "$status" >"$build/$target.status"
}

echo "fuzz: ${#entries[@]} targets, ${seconds}s each, $jobs at a time" >&2
names=()
for entry in "${entries[@]}"; do
  IFS='|' read -r target corpus environment options <<<"$entry"
  rm -f "$build/$target.status"
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  run_target "$target" "$corpus" "$environment" "$options" &
  names+=("$target")
done
wait
failed=0
for target in "${names[@]}"; do
  [ "$(cat "$build/$target.status" 2>/dev/null)" = 0 ] || failed=1
done
exit $failed
