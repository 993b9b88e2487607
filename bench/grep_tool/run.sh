#!/usr/bin/env bash
# grep over a generated tree of 6,000 files (about 150 MB, with a .gitignore) against ripgrep with
# the same settings on one thread; the tool should stay within 1.5x of `rg -j1`. Its answer is cut
# to 20,000 characters, so it can show fewer lines than rg prints for the same walk.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/grep_tool/bench_grep_tool"
target=1.5
rounds=3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
"$bin" gen "$tree" 6000

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
status=0
for pattern in 'needle_marker\(\d+\)' 'struct\s+\w+_marker' 'NO_SUCH_TEXT_ANYWHERE'; do
  rg_times=() our_times=()
  for _ in $(seq "$rounds"); do
    start=$(date +%s.%N)
    rg_lines=$(cd "$tree" && rg --no-config -j1 --sort path --no-heading --with-filename \
      --line-number --color never --max-count 30 --max-filesize 2097152 --no-messages \
      -g '!.env' -g '!.env.*' -g '!*.{pem,key,p12,pfx,keystore,jks}' \
      -g '!{.ssh,.aws,.azure,.gnupg}/**' -e "$pattern" "$tree" | wc -l || true)
    end=$(date +%s.%N)
    rg_times+=("$(elapsed "$start" "$end")")
    read -r our_lines secs < <("$bin" run "$tree" "$pattern")
    our_times+=("$secs")
  done
  r=$(printf '%s\n' "${rg_times[@]}" | best)
  o=$(printf '%s\n' "${our_times[@]}" | best)
  ratio=$(ratio "$o" "$r")
  verdict=$(verdict "$ratio" "$target")
  printf 'grep %-26s rg -j1 %7.3f s (%s lines)  grep_files %7.3f s (%s lines)  ratio %s (target <= %s) %s\n' \
    "$pattern" "$r" "$rg_lines" "$o" "$our_lines" "$ratio" "$target" "$verdict"
  [ "$verdict" = ok ] || status=1
done
exit $status
