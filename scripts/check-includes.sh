#!/usr/bin/env bash
# Checks that the module folders under src/ form a stack: a file may include headers of its own
# folder and of folders listed before it, never of a folder listed after it. A folder missing from
# the list fails too, so every new module takes its place here.
#   scripts/check-includes.sh [SRC_DIR]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"

# Lowest first.
stack=(
  core feed l2 logging config runtime
  book order_flow state
  relay ws_client quic_client luld
  ibkr_client ibkr
  tui/toolkit tui/ui
  app bin
)

declare -A level
for i in "${!stack[@]}"; do level[${stack[$i]}]=$i; done

# The module of a path below src/: tui/<part> for the terminal layers, else the first folder.
module_of() {
  case "$1" in
    tui/*/*) local rest="${1#tui/}"; echo "tui/${rest%%/*}" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  rel="${file#"$src"/}"
  own="$(module_of "$rel")"
  if [ -z "$own" ] || [ -z "${level[$own]+x}" ]; then
    echo "$rel: folder '${own:-src}' is not in the stack of scripts/check-includes.sh" >&2
    status=1
    continue
  fi
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target="$(module_of "${BASH_REMATCH[1]}")"
    [ -z "$target" ] && continue  # a header beside the file
    if [ -z "${level[$target]+x}" ]; then
      echo "$rel:$lineno: includes '${BASH_REMATCH[1]}' of a folder not in the stack" >&2
      status=1
    elif [ "${level[$target]}" -gt "${level[$own]}" ]; then
      echo "$rel:$lineno: $own includes '${BASH_REMATCH[1]}' of the higher folder $target" >&2
      status=1
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)

if [ "$status" -eq 0 ]; then echo "includes form the stack: ${stack[*]}"; fi
exit "$status"
