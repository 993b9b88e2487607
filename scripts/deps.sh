#!/usr/bin/env bash
# The one list of Debian packages that the build, the tests and the test peers need, and the npm
# package of one test peer. Installs only what is missing, so a second run costs a dpkg query.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  # libraries
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libexpected-dev
  libfmt-dev libpcre2-dev libre2-dev libicu-dev libbrotli-dev brotli libsqlite3-dev libpng-dev
  libarchive-dev
  libsdbus-c++-dev libcairo2-dev libfreetype-dev libharfbuzz-dev fonts-inter libx11-dev
  libxrandr-dev libxtst-dev
  libsecret-1-dev libglib2.0-dev
  # the standard PKCS#11 header (smart-card modules are loaded by path)
  libp11-kit-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # test peers and oracles
  python3 python3-cryptography python3-dbusmock openssl curl tinyproxy ripgrep fd-find jq
  openssh-server openssh-client python3-paramiko coturn softhsm2 opensc minisign poppler-utils xvfb
  bash dash zsh fish nodejs util-linux
  # the peers of the side-by-side benchmarks (ripgrep and fd-find above are peers too)
  libsimdjson-dev
  # system proxy settings and the Secret Service, for the trust tests
  gsettings-desktop-schemas dbus gnome-keyring
  # pacparser's pactester: evaluates proxy auto-configuration scripts for the system proxy
  libpacparser1
  # an HTTP/2 server, for the HTTP client tests
  nghttp2-server
  # the real window (GTK 3 + WebKitGTK) and the screenshot in its tests
  libgtk-3-dev libwebkit2gtk-4.1-dev imagemagick xauth
  # real pointer input, a window manager on the virtual display, and reading windows back
  openbox x11-utils xdotool
  # the widget watcher: pointer, stacking and input shapes over XCB
  libxcb1-dev libxcb-shape0-dev
  # the desktop's own reader of URL-scheme handlers, for the deep-link and opener tests
  xdg-utils
  # the private bus and the scripted BlueZ of the Bluetooth provisioning tests
  dbus-daemon python3-gi
  # LAN discovery tests: network namespaces with veth pairs, and a DNS-SD publisher in them
  iproute2 python3-zeroconf
  # the contract run's clipboard owner: another application's copy of a text and of files
  gir1.2-gtk-3.0
)

# `deps.sh fuzz` (make fuzz) adds clang with libFuzzer and the sanitizer runtimes; the build and
# the tests do without them.
if [ "${1:-}" = "fuzz" ]; then
  PACKAGES+=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)
fi

# npm, for the openai client below: Debian's, unless the Node.js installed brings its own.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages of the test peers, into the user's cache (not the repository): the openai
# client that the scripted model server is checked against. Costs a file check once installed.
bash "$(dirname "$0")/../tests/peers/openai_client.sh" install
