#!/usr/bin/env bash
# Streams 100 MB of content deltas from the loopback fake model server through the model client
# and its reply assembler, and through the `openai` npm client (installed from the npm registry
# into a folder of this bench's own), side by side: both keep the reply's text, both run their
# calls in one process and are timed from the request to the last delta, and their texts must
# be equal (length and SHA-256). Targets: the client within 0.25x the npm client's time, and
# its peak resident memory within 1.5x the kept reply. `curl -N -o /dev/null` from the same
# server is printed as the floor (it parses and keeps nothing); then the repetition detector's
# cost per check.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/model_stream/bench_model_stream"
peers="$here/../../tests/peers"
client_dir="$build_dir/bench/model_stream/openai-client"
openai_version=6.49.0
bytes=$((100 * 1000 * 1000))
rounds=3
node_rounds=2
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
  /usr/bin/python3 "$peers/fake_model_server.py" --script "$work/script.json" <"$work/stdin" >"$fifo" &
  exec 3>"$work/stdin"
  server=$!
  read -r _ port <"$fifo"
  base="http://127.0.0.1:$port/v1"
  # The first request builds the body in the server; do not time it.
  curl -sS -N -o /dev/null -d '{}' "$base/chat/completions"

  curl_times=()
  for _ in $(seq "$rounds"); do
    curl_times+=("$(curl -sS -N -o /dev/null -d '{}' -w '%{time_total}' "$base/chat/completions")")
  done
  # The two clients take turns, so that a change in the machine's load falls on both.
  read -r got o first sum peak < <("$bin" fetch "$base" "$rounds" 2>/dev/null)
  read -r ref_got r ref_first ref_sum ref_peak < \
    <(node "$here/openai_reference.mjs" "$client_dir" "$base" "$node_rounds")
  read -r got2 o2 _ sum2 _ < <("$bin" fetch "$base" "$rounds" 2>/dev/null)
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  exec 3<&-

  o=$(printf '%s\n' "$o" "$o2" | best)
  c=$(printf '%s\n' "${curl_times[@]}" | best)
  ratio=$(ratio "$o" "$r")
  verdict=$(verdict "$ratio" "$target")
  mem_ratio=$(ratio "$peak" "$got")
  mem_verdict=$(verdict "$mem_ratio" "$memory_target")
  same=equal
  if [ "$got" != "$ref_got" ] || [ "$sum" != "$ref_sum" ] || [ "$got2" != "$got" ] ||
    [ "$sum2" != "$sum" ]; then
    same="DIFFERENT TEXTS"
    status=1
  fi
  printf 'deltas of %5d B  %d MB  openai npm %7.3f s  client %7.3f s  ratio %s (target <= %s) %s  [%s content bytes, texts %s; first calls %.3f s / %.3f s; curl -N floor %.3f s]\n' \
    "$delta" $((bytes / 1000000)) "$r" "$o" "$ratio" "$target" "$verdict" "$got" "$same" \
    "$first" "$ref_first" "$c"
  printf '                  peak memory  client %6.1f MB = %sx the kept reply (target <= %s) %s  [openai npm %.1f MB]\n' \
    "$(awk -v b="$peak" 'BEGIN { print b / 1e6 }')" "$mem_ratio" "$memory_target" "$mem_verdict" \
    "$(awk -v b="$ref_peak" 'BEGIN { print b / 1e6 }')"
  [ "$verdict" = ok ] || status=1
  [ "$mem_verdict" = ok ] || status=1
done

"$bin" --benchmark_min_time=0.5
exit $status
