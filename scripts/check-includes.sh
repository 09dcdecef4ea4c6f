#!/usr/bin/env bash
# Checks the includes under src/ against the modules:
# - the module folders form a stack: a file may include headers of its own folder and of folders
#   listed before it, never of a folder listed after it; a folder missing from the list fails too,
#   so every new module takes its place here;
# - with GRAPH (the build's module_graph.txt: a line per module, its folder and the folders it links),
#   a file includes only headers of its own module or of a module its module links, directly or
#   through another: what the linker would not give it, it may not see either.
#   scripts/check-includes.sh [SRC_DIR [GRAPH]]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
graph="${2:-}"

# Lowest first.
stack=(
  core feed l2 logging config trust runtime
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

# reach[m]: " a b c " — every module m links, directly or not.
declare -A links reach
if [ -n "$graph" ]; then
  if [ ! -r "$graph" ]; then
    echo "module graph '$graph' not found: configure the build first" >&2
    exit 1
  fi
  while read -r folder deps; do
    [ -n "$folder" ] || continue
    m="$(module_of "$folder/x")"
    for d in $deps; do
      dm="$(module_of "$d/x")"
      links[$m]+=" $dm"
      if [ -n "${level[$m]+x}" ] && [ -n "${level[$dm]+x}" ] && [ "${level[$dm]}" -ge "${level[$m]}" ] && [ "$dm" != "$m" ]; then
        echo "$m links $dm, which is not below it in the stack" >&2
        status=1
      fi
    done
    links[$m]+=" "
  done <"$graph"
  for m in "${!links[@]}"; do
    seen=" "
    todo="${links[$m]}"
    while [ -n "${todo// /}" ]; do
      read -r next rest <<<"$todo"
      todo=" ${rest:-} "
      case "$seen" in *" $next "*) continue ;; esac
      seen+="$next "
      todo+="${links[$next]:-}"
    done
    reach[$m]="$seen"
  done
fi

while IFS= read -r -d '' file; do
  rel="${file#"$src"/}"
  own="$(module_of "$rel")"
  if [ -z "$own" ] || [ -z "${level[$own]+x}" ]; then
    echo "$rel: folder '${own:-src}' is not in the stack of scripts/check-includes.sh" >&2
    status=1
    continue
  fi
  if [ -n "$graph" ] && [ -z "${links[$own]+x}" ]; then
    echo "$rel: folder '$own' is no module of the build (missing from $graph)" >&2
    status=1
    continue
  fi
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    [[ "$line" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target="$(module_of "${BASH_REMATCH[1]}")"
    [ -z "$target" ] && continue  # a header beside the file
    [ "$target" = "$own" ] && continue
    if [ -z "${level[$target]+x}" ]; then
      echo "$rel:$lineno: includes '${BASH_REMATCH[1]}' of a folder not in the stack" >&2
      status=1
    elif [ "${level[$target]}" -gt "${level[$own]}" ]; then
      echo "$rel:$lineno: $own includes '${BASH_REMATCH[1]}' of the higher folder $target" >&2
      status=1
    elif [ -n "$graph" ]; then
      case "${reach[$own]}" in
        *" $target "*) ;;
        *)
          echo "$rel:$lineno: $own includes '${BASH_REMATCH[1]}' but does not link $target" >&2
          status=1
          ;;
      esac
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)

if [ "$status" -eq 0 ]; then
  echo "includes form the stack: ${stack[*]}"
  [ -n "$graph" ] && echo "and follow the module graph of $graph"
fi
exit "$status"
