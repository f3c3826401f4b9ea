#!/usr/bin/env bash
# Checks the Windows files' import and export tables with objdump -p:
#   pe_tables.sh OBJDUMP FORMAT LIBRARY.dll PROGRAM.exe... -- SELF_CONTAINED.exe...
#   QMTAV_ICON_PROGRAM=WINDOW.exe: that program also carries the icon resource
#   MAINICON.
# - every file is of the build's width: FORMAT is objdump's name for it
#   (pei-i386, pei-x86-64), and every program is large-address-aware;
# - the library exports exactly call, freeBuffer and setCallback, and needs
#   no DLL beyond the system's (no runtime library of the compiler);
# - each PROGRAM imports qmtav.dll by that name, with exactly those entries
#   (undecorated: call@8 would be another calling convention);
# - each SELF_CONTAINED program needs no DLL beyond the system's.
set -euo pipefail
source "$(dirname "$0")/../support/pe.sh" "$1"
format=$2 library=$3
shift 3

check_width "$format" "$library"
check_library "$library"
self_contained=false
for file in "$@"; do
  if [ "$file" = "--" ]; then self_contained=true; continue; fi
  check_width "$format" "$file"
  if $self_contained; then
    check_single_file "$file"
  else
    check_library_program "$file"
  fi
done
if [ -n "${QMTAV_ICON_PROGRAM:-}" ]; then
  # Resource names are stored as UTF-16.
  LC_ALL=C grep -qaP 'M\x00A\x00I\x00N\x00I\x00C\x00O\x00N\x00' "$QMTAV_ICON_PROGRAM" ||
    pe_fail "$QMTAV_ICON_PROGRAM has no resource MAINICON"
  "$pe_objdump" -h "$QMTAV_ICON_PROGRAM" | grep -q ' \.rsrc ' || pe_fail "$QMTAV_ICON_PROGRAM has no resources"
fi
[ $pe_status -eq 0 ] && echo "import and export tables as expected"
exit $pe_status
