#!/usr/bin/env bash
# Durable appends of a recording: 200 MB in 64 KB chunks given as JSON byte arrays through the
# append command (read the array, append, flush each chunk), side by side with dd writing the
# same bytes in the same chunk size with O_DSYNC. Target: the command path within 2x of dd.
# Two command lines: the command's own work (read the array, append, flush), and whole page
# calls through the framework's headless backend and the command table (body check, argument
# reading from the text, the task and the blocking pool, the answer). The five rounds run on
# the bench's two CPUs and alternate which side goes first (the disk's flush time swings on a
# shared machine); their medians are compared, and every copy is compared with the source.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib.sh
. "$here/../lib.sh"
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/vault_append/bench_vault_append"
total=$((200 * 1024 * 1024))
chunk=$((64 * 1024))
rounds=5

work=$(mktemp -d "${TMPDIR:-/tmp}/orvik-vault-append.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin" make-source "$work/source.bin" "$total"
# Each run starts with nothing of another run's left to write back or to free: the source's
# pages, and the copy removed before it, are on disk first (dd would otherwise be timed on a
# quieter disk than the run after a removal).
settle() {
  rm -rf "$work/vault" "$work/dd.bin"
  sync
}

by_command() {
  settle
  read -r ours reading appending < <("$bin" append "$work/source.bin" "$work/vault/recording.webm" "$chunk")
  [ -n "${ours:-}" ] || { echo "the append run failed"; exit 1; }
  cmp -s "$work/source.bin" "$work/vault/recording.webm" || { echo "vault copy differs"; exit 1; }
  ours_runs+=("$ours") reading_runs+=("$reading") appending_runs+=("$appending")
}
by_page_calls() {
  settle
  calls=$("$bin" dispatch "$work/source.bin" "$work/vault/recording.webm" "$chunk")
  [ -n "${calls:-}" ] || { echo "the page-call run failed"; exit 1; }
  cmp -s "$work/source.bin" "$work/vault/recording.webm" || { echo "page-call copy differs"; exit 1; }
  calls_runs+=("$calls")
}
by_dd() {
  settle
  start=$(date +%s%N)
  dd if="$work/source.bin" of="$work/dd.bin" bs="$chunk" oflag=dsync status=none
  end=$(date +%s%N)
  cmp -s "$work/source.bin" "$work/dd.bin" || { echo "dd copy differs"; exit 1; }
  dd_runs+=("$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')")
}

# On the bench's two CPUs; every other round runs dd first, so that the disk's swings fall on
# both sides.
pin_bench
ours_runs=() reading_runs=() appending_runs=() calls_runs=() dd_runs=()
load_before=$(load_now)
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    by_command
    by_page_calls
    by_dd
  else
    by_dd
    by_page_calls
    by_command
  fi
done
load_after=$(load_now)

med_ours=$(median_of "${ours_runs[@]}") med_calls=$(median_of "${calls_runs[@]}") med_dd=$(median_of "${dd_runs[@]}")
ratio=$(ratio "$med_ours" "$med_dd")
calls_ratio=$(ratio "$med_calls" "$med_dd")
within() { awk -v r="$1" 'BEGIN { print (r <= 2.0 ? "within target (2x)" : "OVER target (2x)") }'; }
printf '%-44s %8s   %s\n' "200 MB in 64 KB chunks, median of $rounds" "seconds" "all runs"
printf '%-44s %8s   %s\n' "recording_vault_append (JSON byte arrays)" "$med_ours" "${ours_runs[*]}"
printf '%-44s %8s   %s\n' "  of which reading the arrays" "$(median_of "${reading_runs[@]}")" "${reading_runs[*]}"
printf '%-44s %8s   %s\n' "  of which appending and flushing" "$(median_of "${appending_runs[@]}")" "${appending_runs[*]}"
printf '%-44s %8s   %s\n' "page calls through the command table" "$med_calls" "${calls_runs[*]}"
printf '%-44s %8s   %s\n' "dd bs=64K oflag=dsync" "$med_dd" "${dd_runs[*]}"
printf '%-44s %8s  %s\n' "ratio, command work" "${ratio}x" "$(within "$ratio")"
printf '%-44s %8s  %s\n' "ratio, page calls" "${calls_ratio}x" "$(within "$calls_ratio")"
printf '[%s]\n' "$(conditions "$load_before" "$load_after")"
awk -v a="$ratio" -v b="$calls_ratio" 'BEGIN { exit !(a <= 2.0 && b <= 2.0) }'
