# Sourced by the install scripts: where this machine's apt finds Debian 12.

# The machine's apt sources, where apt itself looks (APT_CONFIG may move them).
eval "$(apt-config shell APT_SOURCELIST Dir::Etc::sourcelist/f APT_SOURCEPARTS Dir::Etc::sourceparts/d)"
source_files() {
  [ -f "$APT_SOURCELIST" ] && echo "$APT_SOURCELIST"
  for f in "$APT_SOURCEPARTS"*.list "$APT_SOURCEPARTS"*.sources; do [ -f "$f" ] && echo "$f"; done
  return 0
}

# suite_archive SUITE [TYPE]: prints "URI<TAB>signed-by" of the first enabled source of TYPE (deb by
# default) for SUITE, from one-line (sources.list) and deb822 (*.sources) files alike.
suite_archive() {
  local suite="$1" type="${2:-deb}" f
  while read -r f; do
    case "$f" in
      *.sources)
        awk -v RS= -v want="$suite" -v type="$type" '
          { types = uris = suites = signed = ""; enabled = 1
            n = split($0, lines, "\n")
            for (i = 1; i <= n; i++) {
              line = lines[i]; sub(/#.*/, "", line)
              if (match(line, /^[A-Za-z-]+:/)) {
                key = tolower(substr(line, 1, RLENGTH - 1)); val = substr(line, RLENGTH + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", val)
                if (key == "types") types = val; else if (key == "uris") uris = val
                else if (key == "suites") suites = val; else if (key == "signed-by") signed = val
                else if (key == "enabled" && tolower(val) == "no") enabled = 0
              }
            }
            if (!enabled || (" " types " ") !~ (" " type " ")) next
            if ((" " suites " ") ~ (" " want " ")) { split(uris, u, " "); print u[1] "\t" signed; exit }
          }' "$f"
        ;;
      *)
        awk -v want="$suite" -v type="$type" '
          { sub(/#.*/, "") }
          $1 == type {
            signed = ""; i = 2
            if ($2 ~ /^\[/) {
              for (; i <= NF; i++) {
                if ($i ~ /signed-by=/) { s = $i; sub(/.*signed-by=/, "", s); sub(/\]$/, "", s); signed = s }
                if ($i ~ /\]$/) { i++; break }
              }
            }
            if ($(i + 1) == want) { print $i "\t" signed; exit }
          }' "$f"
        ;;
    esac
  done < <(source_files) | head -n 1
}

has_backports() {
  local f
  while read -r f; do
    grep -v '^[[:space:]]*#' "$f" | grep -qw 'bookworm-backports' && return 0
  done < <(source_files)
  return 1
}
