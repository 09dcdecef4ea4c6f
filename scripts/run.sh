#!/usr/bin/env bash
# Installs the dependencies, builds the program and shows it on a local synthetic market.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target kestrune-tui
exec bash tools/try-local.sh "$@"
