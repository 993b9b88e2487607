#!/usr/bin/env bash
# A clean build without ccache in its own folder, each job's CPU time recorded, then its figures:
#   bench/build_cost/measure.sh [build folder (build/cost)] [parallel jobs (3)] [ninja options]
# The folder is removed first. The total of /usr/bin/time (user + system) is printed as well.
# build_cost_run.txt records what was measured (the commit, whether the tree had changes, how
# the build ended and how many jobs it timed), so that the figures are judged only as those of
# one complete clean build of that commit (bench/build_cost/run.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=${1:-build/cost}
jobs=${2:-3}
shift $(($# < 2 ? $# : 2))
case "$build_dir" in
  /*) ;;
  *) build_dir="$source_dir/$build_dir" ;;
esac
rm -rf "$build_dir"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVIK_BUILD_COST=ON >/dev/null
commit=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null || echo unknown)
changes=$(git -C "$source_dir" status --porcelain --untracked-files=no 2>/dev/null | wc -l)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load before: $load_before"
status=0
CCACHE_DISABLE=1 /usr/bin/time -f '%U %S %e' -o "$build_dir/build_cost_time.txt" \
  ninja -C "$build_dir" -j "$jobs" "$@" >"$build_dir/build_cost_ninja.txt" || status=$?
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load after: $load_after"
timed=$(wc -l <"$build_dir/build_cost_cpu.log" 2>/dev/null || echo 0)
cat >"$build_dir/build_cost_run.txt" <<RUN
commit $commit
changed_files $changes
ninja_status $status
ninja_options $*
timed_jobs $timed
jobs $jobs
load_before $load_before
load_after $load_after
date $(date -u +%FT%TZ)
RUN
if [ "$status" -ne 0 ]; then
  tail -20 "$build_dir/build_cost_ninja.txt"
  echo "the build failed (ninja status $status): no figures"
  exit "$status"
fi
read -r user sys wall <"$build_dir/build_cost_time.txt"
awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN {
  printf "/usr/bin/time: %.0f CPU s (user %.0f + system %.0f, %.1f min), %.0f s wall\n",
    u + s, u, s, (u + s) / 60, w }'
python3 "$here/build_cost.py" "$build_dir" --measured
