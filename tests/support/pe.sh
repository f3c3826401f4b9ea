# Reading and checking Windows files (PE) with objdump, for the tests'
# scripts: `source pe.sh OBJDUMP`. Each check_* prints "FAIL: ..." and sets
# pe_status=1 when the file is not as it should be.
pe_objdump=$1
pe_status=0
pe_entries=$'call\nfreeBuffer\nsetCallback'  # the controller library's, sorted

pe_fail() { echo "FAIL: $*"; pe_status=1; }

pe_exports() {  # file: the names of its export table
  "$pe_objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort
}
pe_imports_from() {  # dll name, file: the names the file imports from that DLL
  "$pe_objdump" -p "$2" | awk -v dll="$1" '
    /DLL Name:/ { on = (tolower($3) == tolower(dll)); next }
    on && /^[[:space:]]*$/ { on = 0 }
    on && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print $3 }' | sort
}
pe_dlls() {  # file: the DLLs it imports, lower case
  "$pe_objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u
}
# Windows' own DLLs, which no package carries.
pe_system_dll() {  # lower-case name
  case $1 in
    kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll | \
    msvcrt.dll | ws2_32.dll | mswsock.dll | ucrtbase.dll | api-ms-win-*.dll | comdlg32.dll | imm32.dll | \
    winmm.dll | version.dll | netapi32.dll | userenv.dll | mpr.dll | uxtheme.dll | dwmapi.dll | \
    shlwapi.dll | setupapi.dll | wtsapi32.dll | winspool.drv | d3d9.dll | d3d11.dll | dxgi.dll | \
    dwrite.dll | crypt32.dll | secur32.dll | rpcrt4.dll | authz.dll | shcore.dll | ntdll.dll) return 0 ;;
  esac
  return 1
}
pe_non_system_dlls() {  # file: the DLLs it needs that Windows does not bring
  local dll
  for dll in $(pe_dlls "$1"); do
    pe_system_dll "$dll" || echo "$dll"
  done
}

check_library() {  # file: exports exactly the three entries, needs only Windows' own DLLs
  local got extra
  got=$(pe_exports "$1")
  [ "$got" = "$pe_entries" ] || pe_fail "$1 exports: $(echo $got | cut -c1-200)"
  extra=$(pe_non_system_dlls "$1")
  [ -z "$extra" ] || pe_fail "$1 needs: $(echo $extra)"
}
check_library_program() {  # file: imports exactly the three entries from qmtav.dll, by name
  local got
  got=$(pe_imports_from qmtav.dll "$1")
  [ "$got" = "$pe_entries" ] || pe_fail "$1 imports from qmtav.dll: $(echo $got)"
}
check_single_file() {  # file: needs only Windows' own DLLs
  local extra
  extra=$(pe_non_system_dlls "$1")
  [ -z "$extra" ] || pe_fail "$1 needs: $(echo $extra)"
}
# The width: objdump's name of the file format, pei-i386 or pei-x86-64; a
# program must also be large-address-aware (a 64-bit one is by default).
check_width() {  # format, file
  local got
  got=$("$pe_objdump" -f "$2" 2>/dev/null | sed -n 's/.*file format //p') || true
  [ "$got" = "$1" ] || { pe_fail "$2 is ${got:-a file that $pe_objdump cannot read}, not $1"; return; }
  case $2 in
    *.exe) "$pe_objdump" -p "$2" | sed -n '/^Characteristics/,/^$/p' | grep -q 'large address aware' ||
             pe_fail "$2 is not large-address-aware" ;;
  esac
}
