#!/usr/bin/env bash
# The strict typed read of a 5 MB conversation next to a plain nlohmann parse of the same bytes.
# Fails when the strict read takes more than 1.5 times as long.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/json_read/bench_json_read"
out=$(mktemp)
trap 'rm -f "$out" "$out.log"' EXIT
if ! "$bin" --benchmark_filter='BM_NlohmannParse|BM_StrictTypedRead' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json \
  >"$out.log" 2>&1; then
  cat "$out.log"
  exit 1
fi
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
plain = runs["BM_NlohmannParse"]
strict = runs["BM_StrictTypedRead"]
mb = plain["bytes_per_second"] * plain["real_time"] / 1e3 / 1e6
print(f"document: {mb:.1f} MB (median of 5 runs)")
print(f"  nlohmann parse     {plain['real_time']:8.2f} {plain['time_unit']}")
print(f"  strict typed read  {strict['real_time']:8.2f} {strict['time_unit']}")
ratio = strict["real_time"] / plain["real_time"]
print(f"  ratio {ratio:.2f} (target: at most 1.50)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
