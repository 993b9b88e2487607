#!/usr/bin/env bash
# Redacts 25 MB of mixed tool output and counts the same patterns with `rg -c`, side by side;
# redaction should stay within 1.5x of ripgrep.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/redact/bench_redact"
target=1.5
rounds=3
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
  -e '(?-u:\b)([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*_(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|APIKEY|ACCESS_KEY|SECRET_KEY|PRIVATE_KEY|CREDENTIALS?))(?-u:\b)(\s*[:=]\s*)(?:'"'"'[^\s'"'"'";,]{8,}'"'"'|"[^\s'"'"'";,]{8,}"|[^\s'"'"'";,]{8,})'
)

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
rg_times=() our_times=()
for _ in $(seq "$rounds"); do
  start=$(date +%s.%N)
  lines=$(rg -c -U -j1 "${patterns[@]}" "$input" || true)
  end=$(date +%s.%N)
  rg_times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
  read -r markers secs < <("$bin" run "$input")
  our_times+=("$secs")
done
r=$(printf '%s\n' "${rg_times[@]}" | best)
o=$(printf '%s\n' "${our_times[@]}" | best)
ratio=$(ratio "$o" "$r")
verdict=$(verdict "$ratio" "$target")
printf 'redact 25 MB  rg -c %7.3f s (%s lines)  redact_secrets %7.3f s (%s markers)  ratio %s (target <= %s) %s\n' \
  "$r" "$lines" "$o" "$markers" "$ratio" "$target" "$verdict"
[ "$verdict" = ok ]
