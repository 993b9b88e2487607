#!/usr/bin/env bash
# Streams 200 MB of server-sent events from a loopback server through the HTTP client and
# through `curl -o /dev/null`, side by side, in turns; each side's time runs from the request to
# the body's end, and both must receive the same number of body bytes. The client should stay
# within 1.2x of curl. Two shapes: "events" sends one HTTP chunk per event, as a model server
# does, read by an ordinary client as the model client reads it; "bulk" sends 16 KiB chunks,
# read by a bulk client (HttpClientConfig::bulk) as a download is, written out as it arrives
# (HttpStream::drain into /dev/null, as curl -o /dev/null writes it); the
# ordinary client on the bulk body is shown beside it. Rounds alternate which side goes first;
# the median of the rounds counts.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/http_stream/bench_http_stream"
bytes=$((200 * 1000 * 1000))
rounds=7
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
  mode=
  [ "$shape" = bulk ] && mode=bulk

  curl_times=() client_times=() plain_times=() sizes=()
  by_curl() {
    read -r size secs < <(curl -sS -o /dev/null -w '%{size_download} %{time_total}\n' "$url")
    curl_times+=("$secs")
    sizes+=("$size")
  }
  by_client() {
    read -r got secs < <("$bin" fetch "$url" $mode)
    client_times+=("$secs")
    sizes+=("$got")
  }
  # Rounds alternate which side goes first, so that neither always meets the other's wake.
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then by_curl; by_client; else by_client; by_curl; fi
    if [ -n "$mode" ]; then
      read -r got secs < <("$bin" fetch "$url")
      plain_times+=("$secs")
      sizes+=("$got")
    fi
  done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true

  same="same bytes"
  if [ "$(printf '%s\n' "${sizes[@]}" | sort -u | wc -l)" != 1 ]; then
    same="DIFFERENT BYTE COUNTS"
    status=1
  fi
  c=$(median_of "${curl_times[@]}")
  o=$(median_of "${client_times[@]}")
  ratio=$(ratio "$o" "$c")
  verdict=$(verdict "$ratio" "$target")
  extra=
  if [ -n "$mode" ]; then
    p=$(median_of "${plain_times[@]}")
    extra=$(printf '; ordinary client %.3f s, ratio %s' "$p" "$(ratio "$p" "$c")")
  fi
  printf '%-7s %6d MB  curl %7.3f s  %s client %7.3f s  ratio %s (target <= %s) %s  [%s bytes, %s%s]\n' \
    "$shape" $((bytes / 1000000)) "$c" "${mode:-ordinary}" "$o" "$ratio" "$target" "$verdict" \
    "$got" "$same" "$extra"
  [ "$verdict" = ok ] || status=1
done
exit $status
