#!/usr/bin/env bash
# Streams 200 MB of server-sent events from a loopback server through the HTTP client and
# through `curl -N -o /dev/null`, side by side; the client should stay within 1.2x of curl.
# Two shapes: "events" sends one HTTP chunk per event, as a model server does (curl -N then
# writes each one out by itself), "bulk" sends 16 KiB chunks. The best of a few rounds counts.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/http_stream/bench_http_stream"
bytes=$((200 * 1000 * 1000))
rounds=5
target=1.2
status=0

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"

for shape in events bulk; do
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$bin" serve "$bytes" "$shape" >"$fifo" &
  server=$!
  read -r _ port <"$fifo"
  rm -f "$fifo"
  url="http://127.0.0.1:$port/v1/chat/completions"

  curl_times=() client_times=()
  for _ in $(seq "$rounds"); do
    curl_times+=("$(curl -sS -N -o /dev/null -w '%{time_total}' "$url")")
    read -r got secs < <("$bin" fetch "$url")
    client_times+=("$secs")
  done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true

  c=$(printf '%s\n' "${curl_times[@]}" | best)
  o=$(printf '%s\n' "${client_times[@]}" | best)
  ratio=$(ratio "$o" "$c")
  verdict=$(verdict "$ratio" "$target")
  printf '%-7s %6d MB  curl -N %7.3f s  client %7.3f s  ratio %s (target <= %s) %s  [%s bytes]\n' \
    "$shape" $((bytes / 1000000)) "$c" "$o" "$ratio" "$target" "$verdict" "$got"
  [ "$verdict" = ok ] || status=1
done
exit $status
