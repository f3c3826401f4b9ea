#!/usr/bin/env bash
# Checks the Windows files' import and export tables with objdump -p:
#   pe_tables.sh OBJDUMP LIBRARY.dll PROGRAM.exe... -- SELF_CONTAINED.exe...
#   QMTAV_ICON_PROGRAM=WINDOW.exe: that program also carries the icon resource
#   MAINICON.
# - the library exports exactly call, freeBuffer and setCallback, and needs
#   no DLL beyond the system's (no runtime library of the compiler);
# - each PROGRAM imports qmtav.dll by that name, with exactly those entries;
# - each SELF_CONTAINED program needs no DLL beyond the system's.
set -euo pipefail
objdump=$1 library=$2
shift 2
entries=$'call\nfreeBuffer\nsetCallback'
status=0
fail() { echo "FAIL: $*"; status=1; }

exports() {  # the names of the export table
  "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort
}
imports_from() {  # dll name, file: the names it imports from that DLL
  "$objdump" -p "$2" | awk -v dll="$1" '
    /DLL Name:/ { on = (tolower($3) == tolower(dll)); next }
    on && /^[[:space:]]*$/ { on = 0 }
    on && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print $3 }' | sort
}
non_system_dlls() {  # the DLLs a file needs that Windows does not bring
  "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    grep -viE '^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|msvcrt|ws2_32|ucrtbase|api-ms-win-.*)\.dll$' || true
}

got=$(exports "$library")
[ "$got" = "$entries" ] || fail "$library exports: $(echo $got | cut -c1-200)"
extra=$(non_system_dlls "$library")
[ -z "$extra" ] || fail "$library needs: $(echo $extra)"

self_contained=false
for file in "$@"; do
  if [ "$file" = "--" ]; then self_contained=true; continue; fi
  if $self_contained; then
    extra=$(non_system_dlls "$file")
    [ -z "$extra" ] || fail "$file needs: $(echo $extra)"
  else
    got=$(imports_from qmtav.dll "$file")
    [ "$got" = "$entries" ] || fail "$file imports from qmtav.dll: $(echo $got)"
  fi
done
if [ -n "${QMTAV_ICON_PROGRAM:-}" ]; then
  # Resource names are stored as UTF-16.
  LC_ALL=C grep -qaP 'M\x00A\x00I\x00N\x00I\x00C\x00O\x00N\x00' "$QMTAV_ICON_PROGRAM" ||
    fail "$QMTAV_ICON_PROGRAM has no resource MAINICON"
  "$objdump" -h "$QMTAV_ICON_PROGRAM" | grep -q ' \.rsrc ' || fail "$QMTAV_ICON_PROGRAM has no resources"
fi
[ $status -eq 0 ] && echo "import and export tables as expected"
exit $status
