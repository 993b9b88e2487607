#!/usr/bin/env bash
# The openai npm client that the scripted model server is checked against
# (check_fake_model_server_openai.mjs). scripts/deps.sh installs it into a folder of the user's
# cache, outside the repository; the check runs under ctest.
#
#   openai_client.sh dir       prints the folder (it holds node_modules/openai)
#   openai_client.sh install   installs the pinned version there unless it is there already
#   openai_client.sh check     runs the check against it; fails when it is not installed
#
# ORVIK_TEST_NODE_DIR, when set, is the folder instead.
set -euo pipefail

VERSION=6.30.1
here="$(cd "$(dirname "$0")" && pwd)"
dir="${ORVIK_TEST_NODE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/orvik/test-peers/openai-$VERSION}"

installed() {
  local manifest="$dir/node_modules/openai/package.json"
  [ -f "$manifest" ] &&
    [ "$(node -p 'require(process.argv[1]).version' "$manifest" 2>/dev/null)" = "$VERSION" ]
}

case "${1:-}" in
  dir)
    echo "$dir"
    ;;
  install)
    installed && exit 0
    echo "deps: installing the openai npm client $VERSION into $dir"
    mkdir -p "$(dirname "$dir")"
    # Into a fresh folder beside it first, so an interrupted install never looks complete.
    tmp="$(mktemp -d "$dir.partial.XXXXXX")"
    trap 'rm -rf "$tmp"' EXIT
    npm install --prefix "$tmp" --no-audit --no-fund --no-package-lock --loglevel=error \
      "openai@$VERSION" >/dev/null
    rm -rf "$dir"
    mv "$tmp" "$dir"
    trap - EXIT
    installed
    ;;
  check)
    if ! installed; then
      echo "the openai npm client $VERSION is not installed in $dir: run scripts/deps.sh" >&2
      exit 1
    fi
    OPENAI_CLIENT_DIR="$dir" exec node "$here/check_fake_model_server_openai.mjs"
    ;;
  *)
    echo "usage: $0 dir|install|check" >&2
    exit 2
    ;;
esac
