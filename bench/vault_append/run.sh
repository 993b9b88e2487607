#!/usr/bin/env bash
# Durable appends of a recording: 200 MB in 64 KB chunks given as JSON byte arrays through the
# append command (read the array, append, flush each chunk), side by side with dd writing the
# same bytes in the same chunk size with O_DSYNC. Target: the command path within 2x of dd.
# Two command lines: the command's own work (read the array, append, flush), and whole page
# calls through the framework's headless backend and the command table (body check, argument
# reading from the text, the task and the blocking pool, the answer).
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/vault_append/bench_vault_append"
total=$((200 * 1024 * 1024))
chunk=$((64 * 1024))
rounds=3

work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-vault-append.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin" make-source "$work/source.bin" "$total"

best_ours=""
best_calls=""
best_dd=""
for _ in $(seq "$rounds"); do
  rm -rf "$work/vault" "$work/dd.bin"
  read -r ours reading appending < <("$bin" append "$work/source.bin" "$work/vault/recording.webm" "$chunk")
  [ -n "${ours:-}" ] || { echo "the append run failed"; exit 1; }
  cmp -s "$work/source.bin" "$work/vault/recording.webm" || { echo "vault copy differs"; exit 1; }

  rm -rf "$work/vault"
  calls=$("$bin" dispatch "$work/source.bin" "$work/vault/recording.webm" "$chunk")
  [ -n "${calls:-}" ] || { echo "the page-call run failed"; exit 1; }
  cmp -s "$work/source.bin" "$work/vault/recording.webm" || { echo "page-call copy differs"; exit 1; }

  start=$(date +%s%N)
  dd if="$work/source.bin" of="$work/dd.bin" bs="$chunk" oflag=dsync status=none
  end=$(date +%s%N)
  dd_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')

  if [ -z "$best_ours" ] || awk -v a="$ours" -v b="$best_ours" 'BEGIN { exit !(a < b) }'; then
    best_ours=$ours best_reading=$reading best_appending=$appending
  fi
  best_calls=$(awk -v a="$calls" -v b="${best_calls:-$calls}" 'BEGIN { print (a < b ? a : b) }')
  best_dd=$(awk -v a="$dd_s" -v b="${best_dd:-$dd_s}" 'BEGIN { print (a < b ? a : b) }')
done

ratio=$(awk -v a="$best_ours" -v b="$best_dd" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 2.0 ? "within target (2x)" : "OVER target (2x)") }')
calls_ratio=$(awk -v a="$best_calls" -v b="$best_dd" 'BEGIN { printf "%.2f", a / b }')
calls_verdict=$(awk -v r="$calls_ratio" 'BEGIN { print (r <= 2.0 ? "within target (2x)" : "OVER target (2x)") }')
printf '%-44s %8s\n' "200 MB in 64 KB chunks, best of $rounds" "seconds"
printf '%-44s %8s\n' "recording_vault_append (JSON byte arrays)" "$best_ours"
printf '%-44s %8s\n' "  of which reading the arrays" "$best_reading"
printf '%-44s %8s\n' "  of which appending and flushing" "$best_appending"
printf '%-44s %8s\n' "page calls through the command table" "$best_calls"
printf '%-44s %8s\n' "dd bs=64K oflag=dsync" "$best_dd"
printf '%-44s %8s  %s\n' "ratio, command work" "${ratio}x" "$verdict"
printf '%-44s %8s  %s\n' "ratio, page calls" "${calls_ratio}x" "$calls_verdict"
