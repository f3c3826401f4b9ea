#!/usr/bin/env bash
# Checks how the source folders depend on each other, by include and by link:
#   - no two folders depend on each other, directly or round a longer loop;
#   - a test folder takes fixtures from tests/support/ only, never from
#     another test folder (tests/ itself adds them all);
#   - nothing outside tests/, fuzz/ and bench/ depends on them.
# Usage: scripts/check-folders.sh BUILD_DIR [--print]
# BUILD_DIR/folder-links.txt (written when CMake configures) has the link
# edges; the include edges come from the sources: an #include "name" of a
# file that lies in another folder. --print lists every folder's
# dependencies.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-folders.sh BUILD_DIR [--print]}" && pwd)
links=$build/folder-links.txt
[ -f "$links" ] || { echo "no $links: configure the build first" >&2; exit 2; }
link_edges=$(cat "$links")
# A line that is not two folders would make tsort pair the wrong names.
if bad=$(awk 'NF != 2' "$links") && [ -n "$bad" ]; then
  echo "$links: lines that are not \"<folder> <folder>\" (a target of the top folder?):" >&2
  echo "$bad" >&2
  exit 2
fi

cd "$root"
sources=$(find . -mindepth 1 \( -name '.*' -o -name 'build*' \) -prune -o -type f \
  \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.xpm' \) -print | sed 's#^\./##')

[ -n "$sources" ] || { echo "no sources found under $root" >&2; exit 2; }

# Which folders hold a file of each name.
declare -A holders
for f in $sources; do
  holders[${f##*/}]+="${f%/*} "
done

# Every #include "name" as "<folder of the includer> <name>".
includes=$(awk '
  match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]*"/) {
    name = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", name); sub(/"$/, "", name)
    sub(/.*\//, "", name)
    folder = FILENAME; sub(/\/[^\/]*$/, "", folder)
    print folder, name
  }' $sources | sort -u)

edges=$(
  echo "$link_edges"
  while read -r from name; do
    case " ${holders[$name]:-} " in *" $from "*) continue ;; esac
    for to in ${holders[$name]:-}; do
      echo "$from $to"
    done
  done <<<"$includes"
)
edges=$(sort -u <<<"$edges")

if [ "${2:-}" = "--print" ]; then
  awk '{ d[$1] = d[$1] " " $2 } END { for (f in d) print f ":" d[f] }' <<<"$edges" | sort
fi

status=0
if ! loop=$(tsort <<<"$edges" 2>&1 >/dev/null) || [ -n "$loop" ]; then
  echo "folders that depend on each other:" >&2
  echo "$loop" >&2
  status=1
fi
while read -r from to; do
  [ -n "$from" ] || continue
  case "$from/" in
    tests/) own=suite ;;  # the suite's own file, which adds every test folder
    tests/support/*) own=tests/support ;;
    tests/*) own=tests ;;
    fuzz/* | bench/*) own=leaf ;;
    *) own=program ;;
  esac
  case "$own:$to/" in
    tests:tests/support/*) ;;
    tests:tests/* | tests/support:tests/*)
      echo "$from reaches into another test folder: $to" >&2
      status=1
      ;;
    program:tests/* | program:fuzz/* | program:bench/*)
      echo "$from depends on $to" >&2
      status=1
      ;;
  esac
done <<<"$edges"
[ $status -eq 0 ] && echo "folder dependencies: no loop, test folders take only tests/support"
exit $status
