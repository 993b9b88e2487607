#!/usr/bin/env bash
# 1 GiB of command output through the runner against `cat` of the same bytes into /dev/null:
# both read `cat FILE` from a pipe, so the difference is what the runner does with each read
# (decoding, counting, the running cut). Target: within 2x, at a bounded resident size.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/runner_flood/bench_runner_flood"
target=2
rounds=3
bytes=$((1024 * 1024 * 1024))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" gen "$work/flood.txt" "$bytes"

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
pin_bench  # both sides on the bench's two CPUs
cat_times=() our_times=()
for _ in $(seq "$rounds"); do
  start=$(date +%s.%N)
  cat "$work/flood.txt" | cat > /dev/null
  end=$(date +%s.%N)
  cat_times+=("$(elapsed "$start" "$end")")
  read -r units secs rss < <("$bin" run "$work/flood.txt")
  our_times+=("$secs")
done
c=$(printf '%s\n' "${cat_times[@]}" | best)
o=$(printf '%s\n' "${our_times[@]}" | best)
r=$(ratio "$o" "$c")
v=$(verdict "$r" "$target")
printf 'runner flood 1 GiB: cat %7.3f s  runner %7.3f s (%s units kept, %s KiB resident)  ratio %s (target <= %s) %s\n' \
  "$c" "$o" "$units" "$rss" "$r" "$target" "$v"
[ "$v" = ok ]
