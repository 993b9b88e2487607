#!/usr/bin/env bash
# Streams 200 MB of server-sent events from a loopback server through the HTTP client and
# through `curl -o /dev/null`, side by side, as whole processes timed alike (start to exit); both
# must receive the same number of body bytes. Two shapes: "events" sends one HTTP chunk per
# event, as a model server does, read by an ordinary client as the model client reads it
# (target: within 1.2x of curl); "bulk" sends 16 KiB chunks, read by a bulk client
# (HttpClientConfig::bulk) as a download is, written out as it arrives (HttpStream::drain into
# /dev/null, as curl -o /dev/null writes it; target: within 1.1x of curl). The ordinary client on
# the bulk body is shown beside it, not gated. Everything, the server included, runs on the
# bench's two CPUs; rounds alternate which side goes first, and their medians are compared.
# The program sets its allocator up by starting itself again once (base/memory.hpp): the client
# is given that setting in its environment, as the restart gives it, so that each download is
# timed without the one restart of the program's start; what the restart costs is printed.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/http_stream/bench_http_stream"
bytes=$((200 * 1000 * 1000))
rounds=${HTTP_STREAM_ROUNDS:-11}
deep_caches=glibc.malloc.tcache_count=128  # what the program's restart sets
status=0

# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
pin_bench
bench_work_folder

# Each side appends the body bytes it received to sizes.
by_curl() { curl -sS -o /dev/null -w '%{size_download}\n' "$url" >>"$work/sizes"; }
by_client() { GLIBC_TUNABLES=$deep_caches "$bin" fetch "$url" $mode | cut -d' ' -f1 >>"$work/sizes"; }
by_ordinary() { GLIBC_TUNABLES=$deep_caches "$bin" fetch "$url" | cut -d' ' -f1 >>"$work/sizes"; }

for shape in events bulk; do
  mkfifo "$work/port"
  "$bin" serve "$bytes" "$shape" >"$work/port" &
  server=$!
  read -r _ port <"$work/port"
  rm -f "$work/port" "$work/sizes"
  url="http://127.0.0.1:$port/v1/chat/completions"
  if [ "$shape" = bulk ]; then mode=bulk target=1.1; else mode= target=1.2; fi
  by_curl  # one untimed request first for each side, so that neither meets a cold server
  by_client
  interleaved "$rounds" by_curl by_client
  judge_rounds "$(printf '%-6s %d MB' "$shape" $((bytes / 1000000)))" "${mode:-ordinary} client" \
    "curl" "$target" || status=1
  if [ -n "$mode" ]; then
    interleaved 5 by_curl by_ordinary
    judge_rounds "       ordinary client on the bulk body, not gated:" "ordinary client" curl 99 \
      >"$work/plain" || true
    sed 's/ (target <= 99) ok//' "$work/plain"
  fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  if [ "$(sort -u "$work/sizes" | wc -l)" != 1 ]; then
    echo "$shape: DIFFERENT BYTE COUNTS: $(sort -u "$work/sizes" | paste -sd' ' -)"
    status=1
  fi
done
# The program's start with its restart and without (the usage text of this bench's program).
restarted() { "$bin" >/dev/null 2>&1 || true; }
given() { GLIBC_TUNABLES=$deep_caches "$bin" >/dev/null 2>&1 || true; }
interleaved 11 given restarted
printf 'start  the allocator restart costs %.0f ms once per program start (median start %.0f ms, %.0f ms with the setting given)\n' \
  "$(awk -v a="$(median_of "${our_times[@]}")" -v b="$(median_of "${peer_times[@]}")" 'BEGIN { print (a - b) * 1000 }')" \
  "$(awk -v a="$(median_of "${our_times[@]}")" 'BEGIN { print a * 1000 }')" \
  "$(awk -v b="$(median_of "${peer_times[@]}")" 'BEGIN { print b * 1000 }')"
exit $status
