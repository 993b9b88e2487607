#!/usr/bin/env bash
# Sends a 500 MB recording through the upload's resumable path (whole-file SHA-256, then
# checked chunks of the peer's 4 MiB, then complete) to the loopback upload peer, side by side
# with a reference client doing the same work with standard tools, as whole processes timed
# alike: `openssl dgst -sha256` of the file (the digest the create request carries, by the same
# library our upload hashes with), curl's create request, `openssl dgst -sha256` of the chunks
# (each its own file, cut untimed beforehand, since curl sends whole files), one curl process
# that sends every chunk with its offset and checksum over one kept connection, and curl's
# complete request. Rounds alternate which side goes first, and medians are compared: the upload
# should take no longer than the reference (target 1.0; it reads and sums the next chunk while
# one travels, where the reference does one step after the other). Beside it, not gated: the
# floor of any client of this protocol, `openssl dgst` of the file then `curl -T` of the whole
# file as one PUT, which leaves out every chunk's request, answer and checksum (the peer's
# handling of a chunk, two digests and a recorded request, is most of the time of a chunk).
# Every digest the peer stored and openssl's must equal `sha256sum` of the file.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/upload/bench_upload"
peer_server="$here/../../tests/peers/upload_server.py"
megabytes=${UPLOAD_MB:-500}
rounds=${UPLOAD_ROUNDS:-5}
target=1.0
chunk_bytes=4194304  # the peer's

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

# The chunks as files of their own, for curl -T; the peer's create answer must name this size.
split -b "$chunk_bytes" -d -a 4 "$file" "$work/chunk."
transfers="$url/api/files/upload/recording/transfers"

take=0 digest_times=() curl_times=() openssl_digests=()
same_protocol() {
  take=$((take + 1))
  local name="take-$take.wav" size digest key answer sums config offset=0
  size=$(stat -c %s "$file")
  digest=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  openssl_digests+=("$digest")
  key=$(printf '%s:%s:%s:%s' "${#name}" "$name" "$size" "$digest" | sha256sum | cut -d' ' -f1)
  answer=$(curl -sS -H 'Content-Type: application/json' \
    -d "{\"key\":\"$key\",\"name\":\"$name\",\"sha256\":\"$digest\",\"size\":$size}" \
    "$transfers")
  if [ "$(jq -r '"\(.offset) \(.chunkBytes)"' <<<"$answer")" != "0 $chunk_bytes" ]; then
    echo "upload reference: unexpected create answer: $answer" >&2
    return 1
  fi
  sums=$(openssl dgst -sha256 -r "$work"/chunk.*)
  config="$work/chunks.curl"
  : >"$config"
  while read -r sum path; do
    path=${path#\*}
    [ "$offset" -eq 0 ] || echo next >>"$config"
    printf 'url = "%s/%s"\nupload-file = "%s"\noutput = "/dev/null"\n' "$transfers" "$key" \
      "$path" >>"$config"
    printf 'header = "Content-Type: application/octet-stream"\nheader = "Upload-Offset: %s"\n' \
      "$offset" >>"$config"
    printf 'header = "Upload-Checksum: %s"\nheader = "Expect:"\nfail\n' "$sum" >>"$config"
    offset=$((offset + $(stat -c %s "$path")))
  done <<<"$sums"
  curl -sS -K "$config"
  curl -sS -f -X POST -o /dev/null "$transfers/$key/complete"
}
resumable() {
  take=$((take + 1))
  "$bin" send "$file" "$url" "take-$take.wav" >/dev/null
}
# After each round, untimed by the rounds: the floor, one PUT of the whole file after its digest.
floor() {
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
check=floor interleaved "$rounds" same_protocol resumable

stored=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("event") == "stored":
        print(r["sha256"])
' "$work/record.jsonl")
digest=ok
if [ "$(printf '%s\n' "$stored" | wc -l)" -ne $((3 * rounds)) ]; then digest="MISSING (stored: $stored)"; fi
for d in $stored "${openssl_digests[@]}"; do
  if [ "$d" != "$want" ]; then digest="MISMATCH ($d vs $want)"; fi
done

r=$(median_of "${peer_times[@]}")
o=$(median_of "${our_times[@]}")
h=$(median_of "${digest_times[@]}")
c=$(median_of "${curl_times[@]}")
ratio=$(ratio "$o" "$r")
verdict=$(verdict "$ratio" "$target")
floor_ratio=$(ratio "$o" "$(awk -v h="$h" -v c="$c" 'BEGIN { print h + c }')")
printf 'upload %d MB, medians of %d alternated rounds, whole processes\n' "$megabytes" "$rounds"
printf '  same work with openssl and curl %7.3f s  resumable %7.3f s  ratio %s (target <= %s) %s  sha256 %s\n' \
  "$r" "$o" "$ratio" "$target" "$verdict" "$digest"
printf '  floor (openssl dgst %.3f s + curl -T of the whole file %.3f s): ratio %s, not gated\n' \
  "$h" "$c" "$floor_ratio"
printf '  all runs: same work %s / resumable %s\n' "${peer_times[*]}" "${our_times[*]}"
[ "$verdict" = ok ] && [ "$digest" = ok ]
