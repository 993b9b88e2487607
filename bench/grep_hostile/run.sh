#!/usr/bin/env bash
# Hostile patterns, each over a file made for it: grep_files against ripgrep with the settings
# of the tool. A backtracking matcher takes hours on some of these, or gives up and reports no
# match; here every case answers, with ripgrep's lines, in time linear in the input. Target: no
# case slower than 10x ripgrep plus one second.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/grep_hostile/bench_grep_hostile"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" gen "$work"

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
pin_bench  # both sides on the bench's two CPUs

status=0
for pat in "$work"/*.pat; do
  name=$(basename "$pat" .pat)
  file="$work/$name.txt"
  start=$(date +%s.%N)
  rg_lines=$(rg --no-config -j1 --no-heading --with-filename --line-number --color never \
    --max-count 30 --max-filesize 2097152 --no-messages -f "$pat" "$file" | wc -l || true)
  end=$(date +%s.%N)
  r=$(elapsed "$start" "$end")
  read -r our_lines o < <("$bin" run "$file" "$pat")
  verdict=$(awk -v o="$o" -v r="$r" 'BEGIN { print (o <= 10 * r + 1) ? "ok" : "SLOWER THAN TARGET" }')
  printf 'grep %-20s rg %8.3f s (%s lines)  grep_files %8.3f s (%s lines)  %s\n' \
    "$name" "$r" "$rg_lines" "$o" "$our_lines" "$verdict"
  [ "$verdict" = ok ] || status=1
done
exit $status
