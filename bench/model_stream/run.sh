#!/usr/bin/env bash
# Streams 100 MB of content deltas from the loopback fake model server through the model client
# and its reply assembler, and through `curl -N -o /dev/null` from the same server, side by
# side (target: the client within 1.5x of curl); then the repetition detector's cost per check.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/model_stream/bench_model_stream"
peers="$here/../../tests/peers"
bytes=$((100 * 1000 * 1000))
rounds=3
target=1.5
status=0

# shellcheck source=../lib.sh
. "$here/../lib.sh"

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

  curl_times=() raw_times=()
  for _ in $(seq "$rounds"); do
    curl_times+=("$(curl -sS -N -o /dev/null -d '{}' -w '%{time_total}' "$base/chat/completions")")
    # The floor under the client: the same body through the HTTP client alone, unparsed.
    read -r _ secs _ < <("$bin" raw "$base" 2>/dev/null)
    raw_times+=("$secs")
  done
  # The client's calls run in one process, as a program's calls do; its first call also pays
  # for the first arrival of the reply's memory, shown apart.
  read -r got o first < <("$bin" fetch "$base" "$rounds" 2>/dev/null)
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  exec 3<&-

  c=$(printf '%s\n' "${curl_times[@]}" | best)
  h=$(printf '%s\n' "${raw_times[@]}" | best)
  ratio=$(ratio "$o" "$c")
  verdict=$(verdict "$ratio" "$target")
  printf 'deltas of %5d B  %d MB  curl -N %7.3f s  client %7.3f s  ratio %s (target <= %s) %s  [%s content bytes; first call %.3f s; HTTP client alone %.3f s]\n' \
    "$delta" $((bytes / 1000000)) "$c" "$o" "$ratio" "$target" "$verdict" "$got" "$first" "$h"
  [ "$verdict" = ok ] || status=1
done

"$bin" --benchmark_min_time=0.5
exit $status
