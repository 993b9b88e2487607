#!/usr/bin/env bash
# Every asset of a 50 MB synthetic dist served through the asset store (lookup and decoding per
# asset) next to libbrotli's one-call decoder of the same streams in the same process, told each
# asset's size (bench_assets.cpp); rounds alternate which goes first, on the bench's two CPUs,
# and their medians are compared. The streams have the 22-bit window of the program's; their
# quality (5 here, to pack quickly) does not matter to the comparison, which decodes the same
# bytes on both sides. Target: the store within 1.1x of the decoder.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/bench/assets/bench_assets"
rounds=${ASSETS_ROUNDS:-9}
# shellcheck source=../lib.sh
. "$here/../lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_dist.py" "$work/dist"
pin_bench
load_before=$(load_now)
"$bin" --dist "$work/dist" --quality 5 --rounds "$rounds" >"$work/rounds"
load_after=$(load_now)
grep '^packed' "$work/rounds"
mapfile -t our_times < <(awk '$1 == "round" { print $2 }' "$work/rounds")
mapfile -t peer_times < <(awk '$1 == "round" { print $3 }' "$work/rounds")
judge_rounds "assets, every one served" "asset store" "BrotliDecoderDecompress" 1.1
