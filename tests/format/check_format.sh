#!/bin/bash
# Fails, naming them, when tracked C, C++ or CUDA sources are not as
# clang-format 14 writes them (with the .clang-format files of the tree).
# Skips (exit 77) where clang-format-14 is missing or the tree is no git
# checkout, since then there is nothing to check with or nothing to list.
#   check_format.sh SOURCE_DIR
set -u
root=$1
formatter=${VORN_CLANG_FORMAT:-clang-format-14}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "skipped: $formatter is not installed"
  exit 77
fi
if ! git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: $root is not a git checkout"
  exit 77
fi
cd "$root" || exit 1
files=()
while IFS= read -r -d '' file; do
  [[ -f $file ]] && files+=("$file")  # a file deleted but not yet committed is not checked
done < <(git ls-files -z -- '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' '*.cu' '*.cuh' '*.inc')

report=$("$formatter" --dry-run -Werror "${files[@]}" 2>&1 >/dev/null)
status=$?
unformatted=$(sed -n -E 's/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [[ -n $unformatted ]]; then
  echo "not as $formatter writes them (run $formatter -i on them, or git clang-format-14 before committing):"
  sed 's/^/  /' <<<"$unformatted"
  exit 1
fi
if ((status != 0)); then
  echo "$formatter failed:"
  echo "$report"
  exit 1
fi
echo "${#files[@]} files formatted"
