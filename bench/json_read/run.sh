#!/usr/bin/env bash
# The strict typed read of a 5 MB conversation next to RapidJSON's DOM parse of the same bytes
# (as it comes, and with UTF-8 checked and numbers exact as the strict reader has them) and a
# plain nlohmann parse; repetitions interleaved in random order, medians compared. Fails when the
# strict read takes more than 1.5 times as long as RapidJSON's parse as it comes.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/json_read/bench_json_read"
out=$(mktemp)
trap 'rm -f "$out" "$out.log"' EXIT
if ! "$bin" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json \
  >"$out.log" 2>&1; then
  cat "$out.log"
  exit 1
fi
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
rapid = runs["BM_RapidJsonDomParse"]
strict = runs["BM_StrictTypedRead"]
mb = rapid["bytes_per_second"] * rapid["real_time"] / 1e3 / 1e6
print(f"document: {mb:.1f} MB (medians of 9 runs)")
for name, label in [("BM_RapidJsonDomParse", "RapidJSON DOM parse"),
                    ("BM_RapidJsonDomParseChecked", "RapidJSON, UTF-8 checked"),
                    ("BM_NlohmannParse", "nlohmann parse"),
                    ("BM_StrictParseOnly", "strict parse only"),
                    ("BM_StrictTypedRead", "strict typed read")]:
    b = runs[name]
    print(f"  {label:26s} {b['real_time']:8.2f} {b['time_unit']}  "
          f"(strict read / this {strict['real_time'] / b['real_time']:.2f})")
ratio = strict["real_time"] / rapid["real_time"]
print(f"  ratio to RapidJSON {ratio:.2f} (target: at most 1.50) "
      + ("ok" if ratio <= 1.5 else "SLOWER THAN TARGET"))
sys.exit(0 if ratio <= 1.5 else 1)
PY
