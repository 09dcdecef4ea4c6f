#!/usr/bin/env bash
# The include check on small trees: each case is one include in one file, checked against one graph.
set -uo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

graph="$work/graph.txt"
cat >"$graph" <<'G'
core
logging core
ibkr_client core logging
ibkr ibkr_client
tui/toolkit core
tui/ui tui/toolkit
G

failures=0
# file | include | expected exit status (0 passes, 1 fails)
while IFS='|' read -r file include want; do
  [ -n "$file" ] || continue
  tree="$work/src"
  rm -rf "$tree"
  for m in core logging ibkr_client ibkr tui/toolkit tui/ui; do mkdir -p "$tree/$m"; done
  printf '#include "%s"\n' "$include" >"$tree/$file"
  bash "$check" "$tree" "$graph" >/dev/null 2>"$work/err"
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $file including $include: exit $got, expected $want" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
tui/ui/view.cpp|tui/toolkit/text.hpp|0
tui/ui/view.cpp|core/utf8.hpp|0
ibkr/feed.cpp|logging/log.hpp|0
ibkr/feed.cpp|ibkr/own.hpp|0
ibkr/feed.cpp|beside.hpp|0
tui/toolkit/text.cpp|ibkr/broker.hpp|1
tui/ui/view.cpp|logging/log.hpp|1
logging/log.cpp|ibkr_client/wire.hpp|1
core/x.hpp|nowhere/y.hpp|1
CASES

# A module that links one above it in the stack fails even with no include.
rm -rf "$work/src"; mkdir -p "$work/src/core"
printf 'core ibkr\nibkr core\n' >"$work/bad_graph.txt"
if bash "$check" "$work/src" "$work/bad_graph.txt" >/dev/null 2>&1; then
  echo "FAIL: a link up the stack passed" >&2
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "include check cases pass"
