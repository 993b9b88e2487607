#!/usr/bin/env bash
# Sends a 500 MB recording through the upload's resumable path (whole-file SHA-256, then
# checked chunks of the peer's 4 MiB, then complete) to the loopback upload peer, side by side
# with a reference client doing the same work: `openssl dgst -sha256` of the file (the digest
# the protocol needs before its first byte, by the same library our upload hashes with), then
# `curl -T` of the file as one PUT to the same peer. Both sides are whole processes, timed
# alike; rounds alternate which side goes first, and medians are compared. The upload should
# stay within 1.3x of the reference. Every digest the peer stored and openssl's must equal
# `sha256sum` of the file. Bare `curl -T` (no digest first) is shown beside it, not gated: no
# client of this protocol can start sending before it has read and hashed the whole file.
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

work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/recording.wav"
head -c $((megabytes * 1000 * 1000)) /dev/urandom >"$file"
want=$(sha256sum "$file" | cut -d' ' -f1)

mkfifo "$work/port"
/usr/bin/python3 "$peer_server" --until-killed --record "$work/record.jsonl" >"$work/port" </dev/null &
server=$!
read -r _ port <"$work/port"
url="http://127.0.0.1:$port"

take=0 digest_times=() curl_times=() openssl_digests=()
reference() {
  take=$((take + 1))
  local a b c
  a=$(date +%s.%N)
  openssl_digests+=("$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)")
  b=$(date +%s.%N)
  curl -sS -T "$file" -o /dev/null "$url/raw/take-$take.wav"
  c=$(date +%s.%N)
  digest_times+=("$(elapsed "$a" "$b")")
  curl_times+=("$(elapsed "$b" "$c")")
}
resumable() {
  take=$((take + 1))
  "$bin" send "$file" "$url" "take-$take.wav" >/dev/null
}
interleaved "$rounds" reference resumable

stored=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("event") == "stored":
        print(r["sha256"])
' "$work/record.jsonl")
digest=ok
if [ "$(printf '%s\n' "$stored" | wc -l)" -ne $((2 * rounds)) ]; then digest="MISSING (stored: $stored)"; fi
for d in $stored "${openssl_digests[@]}"; do
  if [ "$d" != "$want" ]; then digest="MISMATCH ($d vs $want)"; fi
done

r=$(median_of "${peer_times[@]}")
o=$(median_of "${our_times[@]}")
h=$(median_of "${digest_times[@]}")
c=$(median_of "${curl_times[@]}")
ratio=$(ratio "$o" "$r")
verdict=$(verdict "$ratio" "$target")
printf 'upload %d MB, medians of %d alternated rounds, whole processes\n' "$megabytes" "$rounds"
printf '  reference: openssl dgst %.3f s + curl -T %.3f s\n' "$h" "$c"
printf '  reference %7.3f s  resumable %7.3f s  ratio %s (target <= %s) %s  sha256 %s\n' \
  "$r" "$o" "$ratio" "$target" "$verdict" "$digest"
printf '  against bare curl -T: %s (not gated)   all runs: reference %s / resumable %s\n' \
  "$(ratio "$o" "$c")" "${peer_times[*]}" "${our_times[*]}"
[ "$verdict" = ok ] && [ "$digest" = ok ]
