#!/usr/bin/env bash
# Runs the fuzz targets of a `make fuzz` build: run.sh <build folder> <seconds> <parallel> [names...]
# Each target runs until it has had <seconds> of processor time (on a busy machine that takes
# longer than <seconds> of wall time; four times that is the bound). It starts from its seed
# corpus (read only, in the repository) and a working corpus in the build folder that keeps what
# it found; a crash is written to <build>/fuzz/artifacts/<name>/.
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
  nice "$bin" -max_total_time=$((seconds * 4)) -print_final_stats=1 -timeout=25 \
    -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/$name/" \
    "${dict[@]}" "$out/corpus/$name" "$here/corpus/$name" >"$out/$name.log" 2>&1 &
  local pid=$! cpu=0 stopped=0
  # The processor time it got so far (user + system, fields 14 and 15 of /proc/PID/stat, past
  # the command name in parentheses); once it reaches the budget the target is interrupted,
  # which libFuzzer answers with its final statistics.
  while kill -0 "$pid" 2>/dev/null; do
    cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%d", ($12 + $13) / hz }' \
      "/proc/$pid/stat" 2>/dev/null || echo "$cpu")
    if [ "$cpu" -ge "$seconds" ]; then
      kill -INT "$pid" 2>/dev/null && stopped=1
      break
    fi
    sleep 1
  done
  wait "$pid"
  local rc=$?
  # libFuzzer ends an interrupted run with 72; that is our budget's end, not a finding.
  [ "$stopped" -eq 1 ] && [ "$rc" -eq 72 ] && grep -q 'libFuzzer: run interrupted' "$out/$name.log" && rc=0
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
