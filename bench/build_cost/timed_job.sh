#!/usr/bin/env bash
# Launcher of the compile and link jobs of a measured build (cmake -DORVIK_BUILD_COST=ON): runs
# the job and appends "user_s system_s output" to the log named first, so the figures are CPU
# time even when other work shares the machine and stretches the jobs' wall time.
log=$1
shift
exec 3>&2 4>&1
TIMEFORMAT="%3U %3S"
cpu=$({ time "$@" 2>&3 1>&4; } 2>&1)
status=$?
# The job's output: what follows -o, or the archive `ar qc` writes (its ranlib is not counted).
out=
prev=
for arg in "$@"; do
  if [ "$prev" = -o ] || { [ "$prev" = qc ] && [ "${1##*/}" = ar ]; }; then out=$arg; fi
  prev=$arg
done
if [ -n "$out" ]; then printf '%s %s\n' "$cpu" "$out" >>"$log"; fi
exit $status
