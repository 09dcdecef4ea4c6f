#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test, fuzz and benchmark.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  cmake ninja-build g++ ccache lld pkg-config git
  clang libclang-rt-14-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev openssl ca-certificates nlohmann-json3-dev libicu-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  python3 python3-websockets python3-msgpack tmux libvterm-dev
)
# node and npm run the independent TWS API client of the tests. A Node.js from another source that
# brings its own npm conflicts with Debian's npm package, so each is asked for only when its command
# is missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
