#!/usr/bin/env bash
# Listing a working folder's 1,000 saved sessions of 200 KB each (metadata only), next to
# `jq -c .meta` over the same files. Both outputs must hold the same metadata; fails when the
# listing is not faster than jq.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/session_list/bench_session_list"
# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
pin_bench  # both sides on the bench's two CPUs
count=${SESSION_LIST_COUNT:-1000}
bytes=${SESSION_LIST_BYTES:-200000}
command -v jq >/dev/null || { echo "jq is not installed (scripts/deps.sh)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cwd=/work/bench/project
"$bin" generate "$work/base" "$cwd" "$count" "$bytes"
python3 - "$bin" "$work/base" "$cwd" <<'PY'
import glob, json, os, subprocess, sys, time
bin, base, cwd = sys.argv[1:4]
files = sorted(glob.glob(os.path.join(base, "sessions", "*", "*.json")))
mb = sum(os.path.getsize(f) for f in files) / 1e6

def best_of(cmd, runs=3):
    best, out = None, None
    for _ in range(runs):
        start = time.perf_counter()
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best, out

ours_s, ours = best_of([bin, "list", base, cwd, "1"])
jq_s, theirs = best_of(["jq", "-c", ".meta"] + files)

def by_id(text):
    return {m["id"]: m for m in map(json.loads, text.decode().splitlines())}
if by_id(ours) != by_id(theirs):
    print("the listing and jq disagree on the metadata")
    sys.exit(1)
print(f"{len(files)} session files, {mb:.0f} MB (best of 3, whole process)")
print(f"  list_sessions_for_cwd  {ours_s * 1000:8.1f} ms")
print(f"  jq -c .meta            {jq_s * 1000:8.1f} ms")
print(f"  ratio {jq_s / ours_s:.1f}x faster (target: faster than jq)")
sys.exit(0 if ours_s < jq_s else 1)
PY
