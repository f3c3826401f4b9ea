#!/usr/bin/env bash
# Builds the Windows package (a ZIP) into a folder of its own and checks what
# a user unpacks, with objdump -f / -p, running nothing of it:
#   package.sh CPACK CPACK_CONFIG OBJDUMP FORMAT NAME LIBRARY_PROGRAM... -- SINGLE_FILE_PROGRAM...
# NAME is the package's file name without .zip, FORMAT objdump's name for
# the build's width (pei-i386, pei-x86-64); programs by file name (.exe).
# - the named programs, qmtav.dll and the note WHICH-PACKAGE.txt are there;
# - every program and DLL is of the build's width, every program
#   large-address-aware, none carries debugging sections (all stripped);
# - qmtav.dll exports exactly the three entries, undecorated; each library
#   program imports exactly those from it; each single-file program needs
#   only Windows' own DLLs;
# - walking the import tables from the programs and the Qt plugins, every
#   DLL that is not Windows' own lies in the package's folder, and every DLL
#   there is needed;
# - the note names this package and tells the widths apart; with the bridge,
#   its example settings are there;
# - the Wireshark dissector is there as in the source, with its install note.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cpack=$1 config=$2
source "$(dirname "$0")/../support/pe.sh" "$3"
format=$4 name=$5
shift 5
library_programs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do library_programs+=("$1"); shift; done
[ $# -gt 0 ] && shift
single_file_programs=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cpack" -G ZIP --config "$config" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
zip=$work/$name.zip
[ -f "$zip" ] || { ls "$work"; echo "FAIL: no $name.zip"; exit 1; }
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
[ -d "$work/unpacked/$name" ] || { ls "$work/unpacked"; echo "FAIL: $name.zip holds no folder $name"; exit 1; }
cd "$work/unpacked/$name"
echo "$name.zip: $(stat -c %s "$zip") bytes, $(du -sb . | cut -f1) bytes unpacked"

for file in "${library_programs[@]}" "${single_file_programs[@]}" qmtav.dll WHICH-PACKAGE.txt; do
  [ -f "$file" ] || pe_fail "$name.zip has no $file"
done
[ $pe_status -eq 0 ] || exit 1

# Width and stripping, every program and DLL; the checks below read only
# files of the right width.
mapfile -t binaries < <(find . -type f \( -iname '*.exe' -o -iname '*.dll' \) | sed 's#^\./##' | sort)
for file in "${binaries[@]}"; do
  check_width "$format" "$file"
  ! "$pe_objdump" -h "$file" 2>/dev/null | grep -q ' \.debug_' || pe_fail "$file is not stripped"
done
[ $pe_status -eq 0 ] || exit 1

check_library qmtav.dll
for program in "${library_programs[@]}"; do check_library_program "$program"; done
for program in "${single_file_programs[@]}"; do check_single_file "$program"; done

# The import tables, walked from the programs and the plugins (which Qt
# loads by itself); Windows finds the DLLs in the program's folder.
declare -A needed=()
queue=()
for file in "${binaries[@]}"; do
  case $file in *.exe | */*.dll) queue+=("$file") ;; esac
done
declare -A top=()  # lower-case name -> file name in the folder
for file in "${binaries[@]}"; do
  case $file in */*) ;; *) top[${file,,}]=$file ;; esac
done
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for dll in $(pe_non_system_dlls "$file"); do
    if [ -z "${top[$dll]:-}" ]; then
      pe_fail "$file needs $dll, which $name.zip does not hold"
    elif [ -z "${needed[$dll]:-}" ]; then
      needed[$dll]=1
      queue+=("${top[$dll]}")
    fi
  done
done
for dll in "${!top[@]}"; do
  case $dll in *.dll) [ -n "${needed[$dll]:-}" ] || pe_fail "${top[$dll]} is needed by nothing in $name.zip" ;; esac
done

# The note: this package's name, both ways to read a DLL's width, and the
# loader's message when the widths differ; Windows' line ends.
note=WHICH-PACKAGE.txt
for text in "$name.zip" "014C" "8664" "pei-i386" "pei-x86-64" "0xc000007b"; do
  grep -qF "$text" "$note" || pe_fail "WHICH-PACKAGE.txt does not say $text"
done
[ "$(grep -c $'\r$' "$note")" -eq "$(wc -l <"$note")" ] || pe_fail "WHICH-PACKAGE.txt has lines without CRLF"

# The Wireshark dissector as it is in the source, with how to install it
# for the user (under %APPDATA%), Windows' line ends.
dissector=$here/../../packaging/wireshark/qmtav.lua
[ -f wireshark/qmtav.lua ] && cmp -s wireshark/qmtav.lua "$dissector" \
  || pe_fail "$name.zip has no wireshark/qmtav.lua as in packaging/wireshark/"
install_note=wireshark/INSTALL.txt
if [ -f "$install_note" ]; then
  grep -qF '%APPDATA%\Wireshark\plugins' "$install_note" || pe_fail "$install_note does not say where the dissector goes"
  [ "$(grep -c $'\r$' "$install_note")" -eq "$(wc -l <"$install_note")" ] || pe_fail "$install_note has lines without CRLF"
else
  pe_fail "$name.zip has no $install_note"
fi

# With the bridge (QMTAV_PACKAGE_BRIDGE=1) and the web page
# (QMTAV_PACKAGE_WEB=1): their settings to start from, which say how they are
# installed as services and where that puts them, with Windows' line ends.
for face in bridge web; do
  variable=QMTAV_PACKAGE_${face^^}
  [ "${!variable:-0}" = 1 ] || continue
  conf=$face.conf.example
  if [ -f "$conf" ]; then
    grep -qF "service install $face --config" "$conf" || pe_fail "$conf does not say how it is installed"
    grep -qF 'C:\ProgramData\qm-tav-r8\qm-tav-r8-'"$face"'\' "$conf" || pe_fail "$conf does not say where it goes"
    [ "$(grep -c $'\r$' "$conf")" -eq "$(wc -l <"$conf")" ] || pe_fail "$conf has lines without CRLF"
  else
    pe_fail "$name.zip has no $conf"
  fi
done

[ $pe_status -eq 0 ] && echo "$name.zip: ${#binaries[@]} programs and DLLs, as expected"
exit $pe_status
