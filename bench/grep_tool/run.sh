#!/usr/bin/env bash
# grep and glob over a generated tree of 50,000 files (about 1.1 GB, with a .gitignore) against
# ripgrep and fd, on the bench's two CPUs. grep runs against rg with its default threads (as many
# as it may use on those CPUs); glob against `fdfind -u -j1`. Both sides are whole processes
# writing every match to a file, timed the same way with the tree in the page cache (one untimed
# pass of each first); rounds alternate which goes first, and the medians are compared. The grep
# tool's answer is cut at 20,000 characters and its walk stops at 80,000 written, so here it runs
# with that cap lifted and must print the lines rg prints (rg on several threads prints them in
# the order they are found, so the two are compared sorted; the tool's own order is the walk's,
# depth-first by name); the capped answer's time (one run) is shown beside it. Targets: grep no
# slower than rg for each pattern, glob within 1.5x of fd.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/grep_tool/bench_grep_tool"
target=1.0
glob_target=1.5
rounds=${GREP_BENCH_ROUNDS:-5}
# A glob takes tens of milliseconds, where one preempted run moves a median of five: more rounds.
glob_rounds=15
files=${GREP_BENCH_FILES:-50000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
"$bin" gen "$tree" "$files"

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
pin_bench
status=0

rg_grep() {
  rg --no-config --no-heading --with-filename --line-number --color never \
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
  if ! cmp -s <(LC_ALL=C sort "$work/peer.out") <(LC_ALL=C sort "$work/our.out"); then
    echo "grep $pattern: the output differs from rg's:"
    diff <(LC_ALL=C sort "$work/peer.out") <(LC_ALL=C sort "$work/our.out") | head -5
    status=1
  fi
}
for pattern in 'needle_marker\(\d+\)' 'struct\s+\w+_marker' 'NO_SUCH_TEXT_ANYWHERE'; do
  # The untimed pass: rg's own count of what it searched, beside ours.
  rg_stats=$({ rg_grep --stats -e "$pattern" "$tree" || true; } | awk '/files searched/ { f = $1 }
    /bytes searched/ { b = $1 } END { print f, b }')
  "$bin" grep "$tree" "$pattern" >"$work/our.out" 2>"$work/walked"
  read -r our_files our_bytes <"$work/walked"
  # The tool's own order, exactly: rg's in one thread sorted by path.
  { rg_grep -j1 --sort path -e "$pattern" "$tree" || [ $? -eq 1 ]; } >"$work/sorted.out"
  if ! cmp -s "$work/sorted.out" "$work/our.out"; then
    echo "grep $pattern: the output differs from rg --sort path's:"
    diff "$work/sorted.out" "$work/our.out" | head -5
    status=1
  fi
  start=$(date +%s.%N)
  "$bin" answer "$tree" "$pattern" >/dev/null
  answer=$(elapsed "$start" "$(date +%s.%N)")
  check=same_lines interleaved "$rounds" peer_grep our_grep
  judge_rounds "$(printf 'grep %-24s %s lines' "$pattern" "$(wc -l <"$work/our.out")")" grep rg \
    "$target" || status=1
  printf '     searched: ours %s files %s bytes, rg %s files %s bytes; capped answer %6.3f s\n' \
    "$our_files" "$our_bytes" ${rg_stats} "$answer"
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
  judge_rounds "$(printf 'glob %-24s %s paths' "$pattern" "$(wc -l <"$work/our.out")")" glob \
    "fdfind -u -j1" "$glob_target" || status=1
done
exit $status
