#!/usr/bin/env bash
# Redacts 25 MB of mixed tool output and counts the same patterns with `rg -c -U -j1`, both as
# whole processes that read the file, timed the same way (rounds interleaved, medians compared);
# redaction should stay within 1.5x of ripgrep, and the process's peak memory within 1.5x of the
# input. rg counts the lines holding a secret and we count the markers put in: in this input each
# secret stands on its own line, so the two counts must agree. Then inputs built to make a
# pattern search superlinear (private-key begin lines without an end line, one long
# "eyJ-eyJ-..." run): 4 MiB of each must cost at most 2x an ordinary 4 MiB of tool output.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/redact/bench_redact"
target=1.5
memory_target=1.5
rounds=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input="$work/output.txt"
"$bin" gen "$input" 25

# The patterns of the redaction passes, in ripgrep's dialect.
patterns=(
  -e '-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z0-9 ]*PRIVATE KEY-----'
  -e '(?-u:\b)eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}(?-u:\b)'
  -e '(?-u:\b)(?:sk-[A-Za-z0-9_-]{20,}|ghp_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,}|AKIA[A-Z0-9]{16}|xox[abprs]-[A-Za-z0-9-]{20,})(?-u:\b)'
  -e '(?i)(?-u:\b)(api[_-]?key|access[_-]?token|auth[_-]?token|secret|password|passwd|credential)(?-u:\b)(\s*[:=]\s*)(?:'"'"'[^\s'"'"'";,]{8,}'"'"'|"[^\s'"'"'";,]{8,}"|[^\s'"'"'";,]{8,})'
  -e '(?-u:\b)((?:[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*_(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|APIKEY|ACCESS_KEY|CREDENTIALS?)|(?:[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*_)?(?:SECRET|PRIVATE)_KEY|[A-Z][A-Z0-9_]*(?:PASSWORD|PASSWD))|(?:[a-z][a-z0-9]*(?:_[a-z0-9]+)*_(?:token|secret|password|passwd|api_key|apikey|access_key|credentials?)|(?:[a-z][a-z0-9]*(?:_[a-z0-9]+)*_)?(?:secret|private)_key|[a-z][a-z0-9_]*(?:password|passwd)))(?-u:\b)(\s*[:=]\s*)(?:'"'"'[^\s'"'"'";,]{8,}'"'"'|"[^\s'"'"'";,]{8,}"|[^\s'"'"'";,]{8,})'
)

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
pin_bench  # both sides on the bench's two CPUs
peaks=()
# One untimed run of each first, with the file in the page cache for both.
rg -c -U -j1 "${patterns[@]}" "$input" >/dev/null || true
"$bin" run "$input" >/dev/null
peer_count() { lines=$(rg -c -U -j1 "${patterns[@]}" "$input" || true); }
our_redact() {
  read -r markers _ peak_kib < <("$bin" run "$input")
  peaks+=("$peak_kib")
}
interleaved "$rounds" peer_count our_redact
r=$(median_of "${peer_times[@]}")
o=$(median_of "${our_times[@]}")
ratio=$(ratio "$o" "$r")
verdict=$(verdict "$ratio" "$target")
printf 'redact 25 MB  rg -c -U -j1 %7.3f s (%s lines)  redact process %7.3f s (%s markers)  ratio %s (target <= %s) %s\n' \
  "$r" "$lines" "$o" "$markers" "$ratio" "$target" "$verdict"
status=0
[ "$verdict" = ok ] || status=1
if [ "$lines" != "$markers" ]; then
  echo "redact 25 MB  the marker count differs from rg's line count"
  status=1
fi
peak=$(printf '%s\n' "${peaks[@]}" | sort -g | tail -1)
input_kib=$(($(stat -c %s "$input") / 1024))
mem_ratio=$(ratio "$peak" "$input_kib")
mem_verdict=$(verdict "$mem_ratio" "$memory_target")
printf 'redact 25 MB  peak resident %s KiB for %s KiB of input  ratio %s (target <= %s) %s\n' \
  "$peak" "$input_kib" "$mem_ratio" "$memory_target" "$mem_verdict"
[ "$mem_verdict" = ok ] || status=1

# best_run FILE: the smallest of five redaction times of FILE.
best_run() {
  for _ in 1 2 3 4 5; do "$bin" run "$1" | awk '{ print $2 }'; done | best
}
adversarial_target=2
"$bin" gen "$work/ordinary" 4MiB
ordinary=$(best_run "$work/ordinary")
for kind in begins jwt-run; do
  "$bin" "gen-$kind" "$work/$kind" 4MiB
  took=$(best_run "$work/$kind")
  ratio=$(ratio "$took" "$ordinary")
  verdict=$(verdict "$ratio" "$adversarial_target")
  printf 'redact 4 MiB  %-8s %7.4f s  ordinary %7.4f s  ratio %s (target <= %s) %s\n' \
    "$kind" "$took" "$ordinary" "$ratio" "$adversarial_target" "$verdict"
  [ "$verdict" = ok ] || status=1
done
exit $status
