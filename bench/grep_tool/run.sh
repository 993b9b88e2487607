#!/usr/bin/env bash
# grep and glob over a generated tree of 50,000 files (about 1.1 GB, with a .gitignore) against
# ripgrep and fd with the same settings on one thread. Both sides are whole processes writing
# every match to a file, timed the same way with the tree in the page cache (one untimed pass of
# each first); rounds are interleaved and the medians compared. The grep tool's answer is cut at
# 20,000 characters and its walk stops at 80,000 written, so here it runs with that cap lifted
# and must print exactly what rg prints; the capped answer's time (one run) is shown beside it. Targets:
# grep within 1.5x of `rg -j1`, glob within 1.5x of `fdfind -u -j1`.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/grep_tool/bench_grep_tool"
target=1.5
rounds=5
# A glob takes tens of milliseconds, where one preempted run moves a median of five: more rounds.
glob_rounds=15
files=${GREP_BENCH_FILES:-50000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
"$bin" gen "$tree" "$files"

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
status=0

rg_grep() {
  rg --no-config -j1 --sort path --no-heading --with-filename --line-number --color never \
    --max-count 30 --max-filesize 2097152 --no-messages \
    -g '!.env' -g '!.env.*' -g '!*.{pem,key,p12,pfx,keystore,jks}' \
    -g '!{.ssh,.aws,.azure,.gnupg}/**' "$@"
}
# The glob tool never enters these folders, so fd is told to leave them out too.
fd_glob() {
  fdfind -u -j1 -t f -E .git -E dist -E build -E .next -E .venv -E target -E __pycache__ \
    -E node_modules -g "$@"
}

cd "$tree"
# Each side's standard output goes to a file of its own; rg exits 1 when nothing matched.
peer_grep() { rg_grep -e "$pattern" "$tree" >"$work/peer.out" || [ $? -eq 1 ]; }
our_grep() { "$bin" grep "$tree" "$pattern" >"$work/our.out" 2>/dev/null; }
same_lines() {
  if ! cmp -s "$work/peer.out" "$work/our.out"; then
    echo "grep $pattern: the output differs from rg's:"
    diff "$work/peer.out" "$work/our.out" | head -5
    status=1
  fi
}
for pattern in 'needle_marker\(\d+\)' 'struct\s+\w+_marker' 'NO_SUCH_TEXT_ANYWHERE'; do
  # The untimed pass: rg's own count of what it searched, beside ours.
  rg_stats=$({ rg_grep --stats -e "$pattern" "$tree" || true; } | awk '/files searched/ { f = $1 }
    /bytes searched/ { b = $1 } END { print f, b }')
  "$bin" grep "$tree" "$pattern" >/dev/null 2>"$work/walked"
  read -r our_files our_bytes <"$work/walked"
  start=$(date +%s.%N)
  "$bin" answer "$tree" "$pattern" >/dev/null
  answer=$(elapsed "$start" "$(date +%s.%N)")
  check=same_lines interleaved "$rounds" peer_grep our_grep
  r=$(median_of "${peer_times[@]}")
  o=$(median_of "${our_times[@]}")
  ratio=$(ratio "$o" "$r")
  verdict=$(verdict "$ratio" "$target")
  printf 'grep %-24s rg -j1 %6.3f s  grep %6.3f s  %s lines  ratio %s (target <= %s) %s\n' \
    "$pattern" "$r" "$o" "$(wc -l <"$work/our.out")" "$ratio" "$target" "$verdict"
  printf '     searched: ours %s files %s bytes, rg %s files %s bytes; capped answer %6.3f s\n' \
    "$our_files" "$our_bytes" ${rg_stats} "$answer"
  [ "$verdict" = ok ] || status=1
done

peer_glob() { fd_glob "$pattern" "$tree" >"$work/peer.out"; }
our_glob() { "$bin" glob "$tree" "$pattern" >"$work/our.out"; }
# The tool lists newest first, fd in walk order: the same set of paths either way.
same_paths() {
  if ! cmp -s <(sort "$work/peer.out") <(sort "$work/our.out"); then
    echo "glob $pattern: the paths differ from fd's"
    status=1
  fi
}
for pattern in 'file12*7.rs' '*.toml'; do
  peer_glob
  our_glob
  check=same_paths interleaved "$glob_rounds" peer_glob our_glob
  f=$(median_of "${peer_times[@]}")
  o=$(median_of "${our_times[@]}")
  ratio=$(ratio "$o" "$f")
  verdict=$(verdict "$ratio" "$target")
  printf 'glob %-24s fdfind -u -j1 %6.3f s  glob %6.3f s  %s paths  ratio %s (target <= %s) %s\n' \
    "$pattern" "$f" "$o" "$(wc -l <"$work/our.out")" "$ratio" "$target" "$verdict"
  [ "$verdict" = ok ] || status=1
done
exit $status
