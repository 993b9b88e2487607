#!/usr/bin/env bash
# The cost of the build folder's latest clean build, from its ninja log, and that of the measured
# build in build/cost when there is one (bench/build_cost/measure.sh makes it: no ccache, each
# job's CPU time recorded). A build served by ccache is shown but not judged. The verdict against
# the limits is printed; it does not fail the run, since the figures depend on the machine's load.
set -euo pipefail
build_dir=$(cd "${1:-build/default}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
measured="$here/../../build/cost"
python3 "$here/build_cost.py" "$build_dir"
if [ -f "$measured/build_cost_cpu.log" ] && [ "$(cd "$measured" && pwd)" != "$build_dir" ]; then
  echo "-- measured build ($(cd "$measured" && pwd)):"
  python3 "$here/build_cost.py" "$measured"
  python3 "$here/build_cost.py" "$measured" --target desktop/orvik --top 3
fi
