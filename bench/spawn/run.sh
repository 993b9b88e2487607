#!/usr/bin/env bash
# Spawn-and-wait of /bin/true through ChildProcess (posix_spawn, a pidfd, the child's own process
# group, /dev/null for its output) next to a bare posix_spawn + waitpid loop, repetitions
# interleaved in random order, medians compared: at most 1.1x. The other cases (a child that
# dies with its parent, run_process with both pipes) are shown as they are.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
bin="$build_dir/bench/spawn/bench_spawn"
out=$(mktemp)
trap 'rm -f "$out" "$out.log"' EXIT
# shellcheck source=../lib.sh
. "$(dirname "$0")/../lib.sh"
pin_bench  # both sides on the bench's two CPUs
load_before=$(load_now)
google_benchmark "$out" "$bin" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.3 --benchmark_report_aggregates_only=true
load_after=$(load_now)
python3 - "$out" "$(conditions "$load_before" "$load_after")" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
ms = lambda b: b["real_time"] / 1e6 if b["time_unit"] == "ns" else b["real_time"]
for name, b in runs.items():
    print(f"  {name:40s} {ms(b):8.3f} ms (median of 15)")
ours = runs["BM_SpawnWaitBare/fork:0/real_time"]
peer = runs["BM_PosixSpawnLoop/real_time"]
ratio = ours["real_time"] / peer["real_time"]
print(f"spawn  ChildProcess / posix_spawn loop  ratio {ratio:.2f} (target <= 1.10) "
      + ("ok" if ratio <= 1.1 else "SLOWER THAN TARGET") + f"  [{sys.argv[2]}]")
sys.exit(0 if ratio <= 1.1 else 1)
PY
