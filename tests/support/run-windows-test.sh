#!/usr/bin/env bash
# Runs one Qt test program under Wine and shows its report:
#   run-windows-test.sh EMULATOR... -- PROGRAM.exe ARGS...
# Under Wine a Qt test's own output does not reach a pipe, so the report goes
# to a file (Wine sees the Linux file system as drive Z:) that this prints.
set -u
emulator=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do emulator+=("$1"); shift; done
shift
program=$1
shift
report=$(mktemp)
trap 'rm -f "$report"' EXIT
"${emulator[@]}" "$program" "$@" -o "Z:$report,txt"
status=$?
cat "$report"
exit $status
