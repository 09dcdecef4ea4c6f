#!/usr/bin/env bash
# Checks that every C++ source the project tracks is as clang-format writes it with .clang-format.
#   scripts/check-format.sh [TOP]
set -euo pipefail
top="${1:-$(dirname "$0")/..}"
cd "$top"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "clang-format not found: scripts/install-deps.sh installs it" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc')
else
  mapfile -d '' files < <(find src tests bench fuzz tools \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "no C++ sources found under $top" >&2
  exit 1
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run --Werror
echo "${#files[@]} sources are formatted as .clang-format says"
