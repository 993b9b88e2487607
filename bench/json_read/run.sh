#!/usr/bin/env bash
# The strict typed read of a 5 MB conversation next to RapidJSON's DOM parse of the same bytes
# and a plain nlohmann parse; repetitions interleaved in random order, medians compared. The
# strict reader refuses text that is not UTF-8 and reads numbers exactly, so the parse that does
# the same work is RapidJSON's with kParseValidateEncodingFlag and kParseFullPrecisionFlag: the
# strict read must stay within 1.5x of it. RapidJSON as it comes (neither check) is shown beside
# it, with its ratio.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/json_read/bench_json_read"
out=$(mktemp)
trap 'rm -f "$out" "$out.log"' EXIT
# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
google_benchmark "$out" "$bin" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
strict = runs["BM_StrictTypedRead"]
print(f"document: {strict['document_bytes'] / 1e6:.1f} MB (medians of 9 runs)")
for name, label in [("BM_RapidJsonDomParseChecked", "RapidJSON, same checks"),
                    ("BM_RapidJsonDomParse", "RapidJSON as it comes"),
                    ("BM_NlohmannParse", "nlohmann parse"),
                    ("BM_StrictParseOnly", "strict parse only"),
                    ("BM_StrictTypedRead", "strict typed read")]:
    b = runs[name]
    print(f"  {label:24s} {b['real_time']:8.2f} {b['time_unit']}  "
          f"(strict read / this {strict['real_time'] / b['real_time']:.2f})")
ratio = strict["real_time"] / runs["BM_RapidJsonDomParseChecked"]["real_time"]
print(f"  ratio to RapidJSON with the same checks {ratio:.2f} (target: at most 1.50) "
      + ("ok" if ratio <= 1.5 else "SLOWER THAN TARGET"))
sys.exit(0 if ratio <= 1.5 else 1)
PY
