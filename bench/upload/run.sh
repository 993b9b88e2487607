#!/usr/bin/env bash
# Sends a 500 MB recording through the upload's resumable path (whole-file hash, checked chunks
# of the peer's 4 MiB, complete) to the loopback upload peer, and the same file with
# `curl -T` as one PUT to the same peer, side by side; the upload should stay within 1.3x of
# curl. The peer's SHA-256 of what it stored must equal `sha256sum` of the file. The best of a
# few rounds counts.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/upload/bench_upload"
peer="$here/../../tests/peers/upload_server.py"
megabytes=${UPLOAD_MB:-500}
rounds=3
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
/usr/bin/python3 "$peer" --until-killed --record "$work/record.jsonl" >"$work/port" </dev/null &
server=$!
read -r _ port <"$work/port"
url="http://127.0.0.1:$port"

curl_times=() upload_times=()
for round in $(seq "$rounds"); do
  curl_times+=("$(curl -sS -T "$file" -o /dev/null -w '%{time_total}' "$url/raw/take-$round.wav")")
  read -r _ secs < <("$bin" send "$file" "$url" "take-$round.wav")
  upload_times+=("$secs")
done

digests=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("event") == "stored":
        print(r["sha256"])
' "$work/record.jsonl" | sort -u)
if [ "$digests" = "$want" ]; then digest=ok; else digest="MISMATCH ($digests vs $want)"; fi

c=$(printf '%s\n' "${curl_times[@]}" | best)
o=$(printf '%s\n' "${upload_times[@]}" | best)
ratio=$(ratio "$o" "$c")
verdict=$(verdict "$ratio" "$target")
printf 'upload %4d MB  curl -T %7.3f s  resumable %7.3f s  ratio %s (target <= %s) %s  sha256 %s\n' \
  "$megabytes" "$c" "$o" "$ratio" "$target" "$verdict" "$digest"
[ "$verdict" = ok ] && [ "$digest" = ok ]
