#!/usr/bin/env bash
# Runs every benchmark: a folder's run.sh when it has one (side-by-side comparisons),
# otherwise its Google Benchmark executable.
set -uo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
status=0
for dir in "$here"/*/; do
  name=$(basename "$dir")
  echo "== bench: $name"
  if [ -x "$dir/run.sh" ]; then
    "$dir/run.sh" "$build_dir" || status=1
  elif [ -x "$build_dir/bench/$name/bench_$name" ]; then
    "$build_dir/bench/$name/bench_$name" || status=1
  fi
done
exit $status
