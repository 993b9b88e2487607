#!/usr/bin/env bash
# The strict typed read of a 5 MB conversation into its records next to simdjson's On-Demand
# reader filling the same structs with the same checks (ondemand_peer.cpp); both must give the
# same records before either is timed. The strict reader also keeps every value's position for
# its error texts. Repetitions are short (a tenth of a second each) and many, interleaved in
# random order on the bench's two CPUs, so that a slower spell of the machine falls on both
# sides alike; their medians are compared: the strict read must stay within 1.5x of On-Demand.
# A plain nlohmann parse and the strict parse into a tree are shown beside it.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/json_read/bench_json_read"
target=1.5
reps=25
out=$(mktemp)
trap 'rm -f "$out" "$out.log"' EXIT
# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
pin_bench
load_before=$(load_now)
google_benchmark "$out" "$bin" --benchmark_repetitions="$reps" --benchmark_min_time=0.1 \
  --benchmark_enable_random_interleaving=true
load_after=$(load_now)
python3 - "$out" "$target" "$(conditions "$load_before" "$load_after")" <<'PY'
import json, statistics, sys
path, target, where = sys.argv[1], float(sys.argv[2]), sys.argv[3]
runs = {}
for b in json.load(open(path))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b)
def times(name):
    return [b["real_time"] for b in runs[name]]
strict = times("BM_StrictTypedRead")
print(f"document: {runs['BM_StrictTypedRead'][0]['document_bytes'] / 1e6:.1f} MB, "
      f"medians of {len(strict)} repetitions, {where}")
for name, label in [("BM_OnDemandTypedRead", "simdjson On-Demand"),
                    ("BM_NlohmannParse", "nlohmann parse"),
                    ("BM_StrictParseOnly", "strict parse to a tree"),
                    ("BM_StrictTypedRead", "strict typed read")]:
    t = times(name)
    print(f"  {label:24s} {statistics.median(t):8.2f} ms ({min(t):.2f}-{max(t):.2f})")
peer = times("BM_OnDemandTypedRead")
ratio = statistics.median(strict) / statistics.median(peer)
pairs = [s / p for s, p in zip(strict, peer)]
verdict = "ok" if ratio <= target and len(strict) >= 5 else "SLOWER THAN TARGET"
print(f"json read  strict typed read / On-Demand into the same structs  ratio {ratio:.2f} "
      f"({min(pairs):.2f}-{max(pairs):.2f}) (target <= {target}) {verdict}")
sys.exit(0 if verdict == "ok" else 1)
PY
