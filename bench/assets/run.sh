#!/usr/bin/env bash
# Every asset of a 50 MB synthetic dist served through the asset store (lookup and decoding per
# asset) next to `brotli -d` of the same streams, each the best of 5 rounds. The streams have the
# 22-bit window of the program's; their quality (5 here, to pack quickly) does not matter to the
# comparison, which decodes the same bytes on both sides.
# Fails when the store takes more than 1.2 times as long.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/assets/bench_assets"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_dist.py" "$work/dist"
"$bin" --dist "$work/dist" --streams "$work/streams" --quality 5 --rounds 5 | tee "$work/store.txt"
# brotli 1.0 writes several inputs only to files of their own: decode into memory-backed files
# when the machine has /dev/shm, as the store decodes into memory.
shm=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work" "$shm"' EXIT
cp "$work"/streams/*.br "$shm"/
python3 - "$work" "$shm" <<'PY'
import glob, subprocess, sys, time
work, shm = sys.argv[1], sys.argv[2]
store = float(next(l.split()[1] for l in open(f"{work}/store.txt") if l.startswith("store_seconds")))
files = sorted(glob.glob(f"{shm}/*.br"))
best = None
for _ in range(5):
    start = time.perf_counter()
    done = subprocess.run(["brotli", "-d", "-f", "--", *files], capture_output=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        print("brotli -d failed: " + done.stderr.decode(errors="replace")[:500])
        sys.exit(1)
    best = elapsed if best is None else min(best, elapsed)
ratio = store / best
print(f"  asset store   {store * 1e3:8.1f} ms  ({len(files)} assets)")
print(f"  brotli -d     {best * 1e3:8.1f} ms")
print(f"  ratio {ratio:.2f} (target: at most 1.20)")
sys.exit(0 if ratio <= 1.2 else 1)
PY
