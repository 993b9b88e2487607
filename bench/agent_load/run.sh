#!/usr/bin/env bash
# 200 sessions started together through the hub against the loopback fake model server, each
# with one write_file call asked and answered once and about 200 KB of streamed text. Every
# session must complete with its text byte for byte; the figures: time to first delta (target:
# p99 under 300 ms), turn time, peak and settled memory (target: settled under 40 MB), threads,
# open descriptors before and after (target: once the sessions are closed, no more than the
# HTTP client's idle connection bound above the count before), and the session file writes.
# The peer is the fake model server's script served from one event loop (peer.py): the threaded
# server itself kept a new request waiting for seconds with a few hundred clients at once.
# The program runs on the bench's two CPUs and the peer on the machine's others. The burst runs
# five times, each in a process of its own: the times are the median run's (a single burst's tail
# moves by a third from run to run on a shared virtual machine) with the runs' min-max, memory
# and descriptors the worst run's; every run is shown, with the load before and after.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/agent_load/bench_agent_load"
sessions=${AGENT_LOAD_SESSIONS:-200}
runs=${AGENT_LOAD_RUNS:-5}

# shellcheck source=../lib.sh
. "$here/../lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" script "$work/script.json"
mkfifo "$work/port" "$work/stdin"
# The server runs until its standard input closes: this script holds the writing end.
on_peer_cpus /usr/bin/python3 "$here/peer.py" --script "$work/script.json" <"$work/stdin" \
  >"$work/port" &
server=$!
exec 3>"$work/stdin"
read -r _ port <"$work/port"
pin_bench
load_before=$(load_now)
for i in $(seq "$runs"); do
  "$bin" run "http://127.0.0.1:$port/v1" "$sessions" "$work/run$i" >"$work/figures$i"
  rm -rf "$work/run$i"
done
load_after=$(load_now)
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
exec 3>&-

# each KEY: the runs' values of one figure, in run order.
each() { for i in $(seq "$runs"); do awk -v k="$1" '$1 == k { print $2 }' "$work/figures$i"; done; }
med() { each "$1" | median; }
worst() { each "$1" | sort -g | tail -1; }
all() { each "$1" | tr '\n' ' ' | sed 's/ $//'; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$work/figures1"; }
status=0
# within VALUE TARGET: lib.sh's verdict on VALUE at most TARGET; a miss fails the bench.
within() {
  local v
  v=$(verdict "$1" "$2")
  [ "$v" = ok ] || echo miss >>"$work/misses"
  echo "$v"
}
inexact=$(for i in $(seq "$runs"); do
  awk '$1 == "sessions" { n = $2 } $1 == "exact" { e = $2 } END { if (e != n) print "x" }' \
    "$work/figures$i"
done)
printf '%s sessions at once, %s runs (%s, peer on cpus %s): complete %s, with every text, file and session file exact %s\n' \
  "$(get sessions)" "$runs" "$(conditions "$load_before" "$load_after")" "$PEER_CPUS" \
  "$(all complete)" "$(all exact)"
[ -z "$inexact" ] || status=1
mapfile -t p99s < <(each first_delta_p99_ms)
printf '  first delta  p50 %7.1f ms  p99 %7.1f ms (%s) (target < 300 ms) %s  runs' \
  "$(med first_delta_p50_ms)" "$(med first_delta_p99_ms)" "$(spread %.1f "${p99s[@]}")" \
  "$(within "$(med first_delta_p99_ms)" 300)"
printf ' %s' "${p99s[@]}"
printf '\n'
printf '  turn         p50 %7.1f ms  p99 %7.1f ms\n' "$(med turn_p50_ms)" "$(med turn_p99_ms)"
printf '  prompts      all sent within %.1f ms of the first (median run)\n' "$(med prompts_ms)"
printf '  memory       before %.1f MB  peak %.1f MB  settled %.1f MB (target < 40 MB) %s  runs %s\n' \
  "$(worst rss_before_mb)" "$(worst rss_peak_mb)" "$(worst rss_settled_mb)" \
  "$(within "$(worst rss_settled_mb)" 40)" "$(all rss_settled_mb)"
printf '  threads      before %d  after %d\n' "$(worst threads_before)" "$(worst threads_after)"
printf '  saves        %d session file writes, %s per turn (median run)\n' "$(med session_writes)" \
  "$(awk -v w="$(med session_writes)" -v n="$(get sessions)" 'BEGIN { printf "%.2f", w / n }')"
bound=$(get cache_bound)
printf '  descriptors  before %d  sessions closed %d (target <= before + %d) %s  idle %d s later %d\n' \
  "$(get fds_before)" "$(worst fds_closed)" "$bound" \
  "$(within "$(worst fds_closed)" $(($(get fds_before) + bound)))" \
  "$(get idle_timeout_s)" "$(worst fds_idle)"
[ -s "$work/misses" ] && status=1
exit $status
