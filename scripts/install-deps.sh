#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test, fuzz and benchmark. ngtcp2 comes
# from Debian 12's own bookworm-backports suite: Debian 12's 0.12 keeps every stream a relay opens to
# send on until the connection ends. Run again, it changes nothing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  cmake ninja-build g++ ccache lld pkg-config git
  clang libclang-rt-14-dev clang-format
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev openssl ca-certificates nlohmann-json3-dev libicu-dev
  libgnutls28-dev
  python3 python3-websockets python3-msgpack tmux libvterm-dev
)
# node and npm run the independent TWS API client of the tests. A Node.js from another source that
# brings its own npm conflicts with Debian's npm package, so each is asked for only when its command
# is missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

backports=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
backports_min=1.0

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
new_enough() {
  installed "$1" && dpkg --compare-versions "$(dpkg-query -W -f='${Version}' "$1")" ge "$backports_min"
}

# shellcheck source=scripts/apt-sources.sh
source "$(dirname "$0")/apt-sources.sh"

changed_sources=0
if ! has_backports; then
  archive="$(suite_archive bookworm)"
  if [ -z "$archive" ]; then
    echo "install-deps: no apt source for Debian 12 (bookworm) found; add bookworm-backports by hand" >&2
    exit 1
  fi
  uri="${archive%%$'\t'*}"
  signed="${archive#*$'\t'}"
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: bookworm-backports"
    echo "Components: main"
    if [ -n "$signed" ]; then echo "Signed-By: $signed"; fi
  } | $SUDO tee "${APT_SOURCEPARTS}bookworm-backports.sources" >/dev/null
  changed_sources=1
fi

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
old_ngtcp2=()
for p in "${backports[@]}"; do new_enough "$p" || old_ngtcp2+=("$p"); done
if [ "${#missing[@]}" -gt 0 ] || [ "${#old_ngtcp2[@]}" -gt 0 ] || [ "$changed_sources" -eq 1 ]; then
  $SUDO apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ "${#old_ngtcp2[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${backports[@]}"
fi
