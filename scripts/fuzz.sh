#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time under
# ASan and UBSan. A crash, leak, timeout or sanitizer report fails the run.
#   FUZZ_SECONDS: time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
build=build/fuzz
status=0
while IFS='|' read -r target corpus environment; do
  [ -n "$target" ] || continue
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  echo "fuzz: $target for ${seconds}s" >&2
  if ! env ${environment:+"$environment"} "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 "$work" >"$build/$target.log" 2>&1; then
    echo "fuzz: $target FAILED (log: $build/$target.log)" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$target.log" | sed "s/^/fuzz: $target /" >&2 || true
  rm -rf "$work"
done < "$build/fuzz_targets.txt"
exit $status
