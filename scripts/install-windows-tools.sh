#!/usr/bin/env bash
# Installs what cross-builds the Windows program on Debian 12 and runs its tests: the mingw-w64
# compilers with POSIX threads, Wine, and the tools that unpack and build Debian's source packages.
# Adds deb-src entries beside the machine's Debian 12 deb entries, so `apt-get source` reaches the
# same archive. Run again, it changes nothing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  dpkg-dev xz-utils m4 autoconf automake libtool autopoint gettext make perl pkg-config cmake ninja-build g++ ca-certificates
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# shellcheck source=scripts/apt-sources.sh
source "$(dirname "$0")/apt-sources.sh"

# A deb-src stanza for each Debian 12 suite the machine takes binaries from and has no source entry
# for. Backports, when only install-deps.sh's own entry names it, lives on bookworm's archive.
src_file="${APT_SOURCEPARTS}kestrune-deb-src.sources"
stanzas=""
for suite in bookworm bookworm-updates bookworm-security bookworm-backports; do
  [ -n "$(suite_archive "$suite" deb-src)" ] && continue
  archive="$(suite_archive "$suite")"
  if [ -z "$archive" ] && [ "$suite" = bookworm-backports ]; then archive="$(suite_archive bookworm)"; fi
  [ -z "$archive" ] && continue
  stanzas+="Types: deb-src"$'\n'"URIs: ${archive%%$'\t'*}"$'\n'"Suites: $suite"$'\n'"Components: main"$'\n'
  signed="${archive#*$'\t'}"
  if [ -n "$signed" ]; then stanzas+="Signed-By: $signed"$'\n'; fi
  stanzas+=$'\n'
done
if [ -z "$(suite_archive bookworm deb-src)" ] && [ -z "$stanzas" ]; then
  echo "install-windows-tools: no apt source for Debian 12 (bookworm) found; add a deb-src entry by hand" >&2
  exit 1
fi
changed_sources=0
if [ -n "$stanzas" ]; then
  printf '%s' "$stanzas" | $SUDO tee -a "$src_file" >/dev/null
  changed_sources=1
fi

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
# apt-get source reads the Sources indexes: fetch them if they were never fetched.
eval "$(apt-config shell lists Dir::State::lists/d)"
if [ "${#missing[@]}" -gt 0 ] || [ "$changed_sources" -eq 1 ] || ! compgen -G "${lists}*_Sources*" >/dev/null; then
  $SUDO apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
