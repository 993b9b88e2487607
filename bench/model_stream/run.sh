#!/usr/bin/env bash
# Streams 100 MB of content deltas from the loopback fake model server through the model client
# and its reply assembler, and through the `openai` npm client (installed from the npm registry
# into a folder of this bench's own), side by side: both keep the reply's text, both make the
# same number of calls in one process each (the first pays for faulting in the reply's memory;
# each process gives the best of its calls), timed from the request to the last delta, and their
# texts must be equal (length and SHA-256). The processes run on the bench's two CPUs, the
# server on the machine's others; five rounds alternate which client goes first, and their
# medians are compared. Targets: the client within 0.25x the npm client's time, and its peak
# resident memory (the median round's, printed with the rounds' min-max) within 1.5x the kept
# reply. `curl -N -o /dev/null` from the same server is printed as the floor (it parses and
# keeps nothing); then the repetition detector's cost per check.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/model_stream/bench_model_stream"
peers="$here/../../tests/peers"
client_dir="$build_dir/bench/model_stream/openai-client"
openai_version=6.49.0
bytes=$((100 * 1000 * 1000))
rounds=${MODEL_STREAM_ROUNDS:-5}
calls=2  # per process, on both sides
target=0.25
memory_target=1.5
status=0

# shellcheck source=../lib.sh
. "$here/../lib.sh"

if [ ! -f "$client_dir/node_modules/openai/package.json" ]; then
  npm install --prefix "$client_dir" --no-audit --no-fund --no-save --loglevel=error \
    "openai@$openai_version" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for delta in 4096 256; do
  printf '{"chat":[{"bulk":{"bytes":%d,"delta_bytes":%d},"framing":"close"}]}' "$bytes" "$delta" \
    >"$work/script.json"
  fifo="$work/port"
  rm -f "$fifo"
  mkfifo "$fifo"
  # The server runs until its standard input closes: this script holds the writing end.
  rm -f "$work/stdin"
  mkfifo "$work/stdin"
  on_peer_cpus /usr/bin/python3 "$peers/fake_model_server.py" --script "$work/script.json" <"$work/stdin" >"$fifo" &
  exec 3>"$work/stdin"
  server=$!
  read -r _ port <"$fifo"
  base="http://127.0.0.1:$port/v1"
  # The first request builds the body in the server; do not time it.
  curl -sS -N -o /dev/null -d '{}' "$base/chat/completions"

  curl_times=()
  for _ in $(seq "$rounds"); do
    curl_times+=("$(taskset -c "$BENCH_CPUS" curl -sS -N -o /dev/null -d '{}' -w '%{time_total}' \
      "$base/chat/completions")")
  done
  # The two clients take turns, so that a change in the machine's load falls on both.
  our_times=() peer_times=() peaks=() sums=() ref_sums=() firsts=() ref_firsts=()
  load_before=$(load_now)
  for round in $(seq "$rounds"); do
    for side in ours peer; do
      if [ $((round % 2)) -eq 0 ]; then side=$([ "$side" = ours ] && echo peer || echo ours); fi
      if [ "$side" = ours ]; then
        read -r got o first sum peak < \
          <(taskset -c "$BENCH_CPUS" "$bin" fetch "$base" "$calls" 2>/dev/null)
        our_times+=("$o") firsts+=("$first") sums+=("$got:$sum") peaks+=("$peak")
      else
        read -r ref_got r ref_first ref_sum ref_peak < \
          <(taskset -c "$BENCH_CPUS" node "$here/openai_reference.mjs" "$client_dir" "$base" \
            "$calls")
        peer_times+=("$r") ref_firsts+=("$ref_first") ref_sums+=("$ref_got:$ref_sum")
      fi
    done
  done
  load_after=$(load_now)
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  exec 3<&-

  c=$(median_of "${curl_times[@]}")
  # A round's peak moves with how far the reader fell behind the socket (the client buffers up to
  # its body limit, 4 MiB): the median round is judged, as the times are.
  peak=$(median_of "${peaks[@]}")
  mem_ratio=$(ratio "$peak" "$got")
  mem_verdict=$(verdict "$mem_ratio" "$memory_target")
  same=equal
  for text in "${sums[@]}" "${ref_sums[@]}"; do
    [ "$text" = "$got:$sum" ] || same="DIFFERENT TEXTS"
  done
  [ "$same" = equal ] || status=1
  verdict=ok
  judge_rounds "$(printf 'deltas of %5d B, %d MB' "$delta" $((bytes / 1000000)))" client \
    "openai npm" "$target" || verdict=miss
  printf '                  [%s content bytes, texts %s; first calls %.3f s / %.3f s (medians); curl -N floor %.3f s]\n' \
    "$got" "$same" "$(median_of "${firsts[@]}")" "$(median_of "${ref_firsts[@]}")" "$c"
  printf '                  peak memory  client %6.1f MB (%s) = %sx the kept reply (target <= %s) %s  [median round; openai npm %.1f MB]\n' \
    "$(awk -v b="$peak" 'BEGIN { print b / 1e6 }')" \
    "$(spread %.1f $(for b in "${peaks[@]}"; do awk -v b="$b" 'BEGIN { print b / 1e6 }'; done))" \
    "$mem_ratio" "$memory_target" "$mem_verdict" \
    "$(awk -v b="$ref_peak" 'BEGIN { print b / 1e6 }')"
  [ "$verdict" = ok ] || status=1
  [ "$mem_verdict" = ok ] || status=1
done

taskset -c "$BENCH_CPUS" "$bin" --benchmark_min_time=0.5
exit $status
