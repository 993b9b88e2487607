#!/usr/bin/env bash
# Runs the fuzz targets of a `make fuzz` build: run.sh <build folder> <seconds> <parallel> [names...]
# Each target starts from its seed corpus (read only, in the repository) and a working corpus in
# the build folder that keeps what it found; a crash is written to <build>/fuzz/artifacts/<name>/.
# Prints each target's executions and coverage, and fails when any target failed.
set -uo pipefail

build=$1 seconds=$2 parallel=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
out="$build/fuzz"
mkdir -p "$out"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/target_*.cpp; do
    n=$(basename "$f" .cpp)
    names+=("${n#target_}")
  done
fi

run_one() {
  local name=$1 bin="$build/tests/fuzz/fuzz_$1"
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name"
  local dict=()
  [ -f "$here/dict/$name.dict" ] && dict=(-dict="$here/dict/$name.dict")
  local TIMEFORMAT='%U %S' times rc
  # The CPU time the target got (user + system): on a loaded machine less than the wall time.
  times=$( { time nice "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 \
    -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/$name/" "${dict[@]}" \
    "$out/corpus/$name" "$here/corpus/$name" >"$out/$name.log" 2>&1; } 2>&1)
  rc=$?
  local cpu
  cpu=$(awk '{printf "%d", $1 + $2}' <<<"$times")
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$out/$name.log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$out/$name.log" | tail -1 | cut -d' ' -f2)
  printf '%-16s %s  cpu %ss  execs %s  cov %s  ft %s  (%s)\n' "$name" \
    "$([ $rc -eq 0 ] && echo ok || echo FAILED)" "${cpu:-?}" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "$out/$name.log"
  return $rc
}

failed=0
running=0
pids=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
