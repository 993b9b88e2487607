#!/usr/bin/env bash
# Sends a 500 MB recording through the upload's resumable path (whole-file SHA-256, then
# checked chunks of the peer's 4 MiB, then complete) to the loopback upload peer, side by side
# with the same job done by hand with standard tools: `sha256sum` of the file (the digest the
# upload names), then `curl -T` of the whole file as one PUT. Both are whole processes timed
# alike, on the bench's two CPUs with the peer; rounds alternate which goes first, and their
# medians are compared: target at most 1.3x. The upload also sends every chunk with its
# checksum and the peer's answer to it (the peer sums each chunk and the file as it comes), which
# the PUT leaves out. Every digest the peer stored must equal `sha256sum` of the file. The
# upload's program is given the allocator setting that the program's own restart gives (see
# bench/http_stream/run.sh).
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/upload/bench_upload"
peer_server="$here/../../tests/peers/upload_server.py"
megabytes=${UPLOAD_MB:-500}
rounds=${UPLOAD_ROUNDS:-5}
target=1.3

# shellcheck source=../lib.sh
. "$here/../lib.sh"
pin_bench
bench_work_folder

file="$work/recording.wav"
head -c $((megabytes * 1000 * 1000)) /dev/urandom >"$file"
want=$(sha256sum "$file" | cut -d' ' -f1)

mkfifo "$work/port"
/usr/bin/python3 "$peer_server" --until-killed --record "$work/record.jsonl" >"$work/port" </dev/null &
server=$!
read -r _ port <"$work/port"
url="http://127.0.0.1:$port"


take=0 hand_digests=()
by_hand() {
  take=$((take + 1))
  hand_digests+=("$(sha256sum "$file" | cut -d' ' -f1)")
  curl -sS -f -T "$file" -o /dev/null "$url/raw/take-$take.wav"
}
resumable() {
  take=$((take + 1))
  GLIBC_TUNABLES=glibc.malloc.tcache_count=128 "$bin" send "$file" "$url" "take-$take.wav" \
    >/dev/null
}
interleaved "$rounds" by_hand resumable

stored=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("event") == "stored":
        print(r["sha256"])
' "$work/record.jsonl")
digest=ok
if [ "$(printf '%s\n' "$stored" | wc -l)" -ne $((2 * rounds)) ]; then digest="MISSING (stored: $stored)"; fi
for d in $stored "${hand_digests[@]}"; do
  if [ "$d" != "$want" ]; then digest="MISMATCH ($d vs $want)"; fi
done
status=0
judge_rounds "upload $megabytes MB, sha256 $digest" resumable "sha256sum + curl -T" "$target" ||
  status=1
[ "$digest" = ok ] || status=1
exit $status
