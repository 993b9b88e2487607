#!/usr/bin/env bash
# The cost of a clean build, judged against its limits: the figures of the measured build in
# build/cost (bench/build_cost/measure.sh makes it: a clean build without ccache, each job's CPU
# time recorded). It passes only when that folder holds one complete clean build of the checked
# out commit, with nothing built there since, within the limits; a build folder used for work
# (the argument, build/default) holds rebuilds and ccache's times, so it is not judged.
#   bash bench/build_cost/measure.sh && bash bench/build_cost/run.sh
# (measure.sh builds with three jobs by default: on a virtual machine whose processors share
# cores, a job's CPU time grows with the jobs beside it: at eight jobs by a tenth over four.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
measured="$source_dir/build/cost"
if [ ! -f "$measured/.ninja_log" ]; then
  echo "no measured clean build in $measured: run bash bench/build_cost/measure.sh"
  exit 1
fi
commit=$(git -C "$source_dir" rev-parse HEAD)
status=0
python3 "$here/build_cost.py" "$measured" --measured --commit "$commit" --check || status=$?
python3 "$here/build_cost.py" "$measured" --target desktop/orvik --top 3
exit $status
