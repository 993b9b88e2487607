#!/usr/bin/env bash
# Starts the program with its window. Without a display (no DISPLAY or WAYLAND_DISPLAY), the
# program runs on a virtual X server (xvfb-run) and says so, so the command works everywhere.
set -euo pipefail

program="${1:?usage: scripts/run.sh <program> [arguments...]}"
shift

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi

if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "run: no display and no xvfb-run (install xvfb, see scripts/deps.sh)" >&2
  exit 1
fi
echo "run: no display found; starting the program under a virtual X server (xvfb-run)" >&2
exec xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24 -nolisten tcp" \
  "$program" "$@"
