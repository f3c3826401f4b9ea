#!/usr/bin/env bash
# ./test --windows: the Windows builds, made here with MinGW-w64 and tested
# under Wine.
#   1. 64-bit: Qt for Windows built once into a cache (scripts/qt-windows.sh,
#      about 35 minutes the first time), then the program, the stand-in
#      qmtav.dll, controller-sim and the tests into build-windows-x64/; every
#      test that makes sense on Windows run under Wine, offscreen; the
#      program folder build-windows-x64/bin/ and the package
#      build-windows-x64/qm-tav-r8-sample-<version>-win64.zip.
#   2. 32-bit: the parts without Qt (socket layer, code page 936, the
#      stand-in qmtav.dll, controller-sim) and their tests into
#      build-windows-x86/; no Qt is built for 32-bit Windows.
# Tests run in a network namespace of their own when this user may make one,
# with the Wine server started inside it (Wine's sockets are the server's).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix mingw-w64-tools \
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 wine32:i386 dpkg-dev zip

export QT_QPA_PLATFORM=offscreen WINEDEBUG=-all
step() { printf '\n=== %s\n' "$*"; }
timed() {  # label, command...
  local label=$1 start=$SECONDS
  shift
  "$@"
  printf '=== %s: %d s\n' "$label" $((SECONDS - start))
}

# Stops the Wine server of an architecture's prefix, so that the next Wine
# program starts a new one where it runs (inside the test's namespace).
stop_wine() {  # arch
  WINEPREFIX=${QMTAV_WINE_PREFIX:-$HOME/.cache/qm-tav-r8/wine-$1} /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=${QMTAV_WINE_PREFIX:-$HOME/.cache/qm-tav-r8/wine-$1} /usr/lib/wine/wineserver -w 2>/dev/null || true
}

# ctest in a network namespace of its own where one can be made, with one
# Wine server for the whole run started there first (a server that ends and
# starts again between two tests can fail the test that starts meanwhile).
isolated_ctest() {  # arch, build dir, ctest arguments...
  local arch=$1 prefix=${QMTAV_WINE_PREFIX:-$HOME/.cache/qm-tav-r8/wine-$1} dir=$2
  shift 2
  # A first Wine program starts Wine's own services; it is run before the
  # tests, so that no test's time limit pays for it. Once in a while (seen
  # once in about forty runs) a test program under Wine stays after its last
  # test has passed; a test that times out is run once more.
  local run='WINEPREFIX="$0" /usr/lib/wine/wineserver -p
             QMTAV_WINE_ARCH="$1" scripts/wine.sh cmd /c exit 0 >/dev/null 2>&1
             shift
             ctest --repeat after-timeout:2 "$@"; status=$?
             WINEPREFIX="$0" /usr/lib/wine/wineserver -k; exit $status'
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c "ip link set lo up && $run" "$prefix" "$arch" --test-dir "$dir" "$@"
  else
    echo "(no network namespace can be made here: the tests use 127.0.0.1 only)"
    bash -c "$run" "$prefix" "$arch" --test-dir "$dir" "$@"
  fi
}

# ---- SQLite for Windows (the journal) ----------------------------------------
# Built once a width from Debian's own sqlite3 source into a cache (a minute
# or two the first time); CMake takes the folders from these variables.
sqlite_for_windows() {
  step "SQLite for Windows"
  QMTAV_SQLITE_X64=$(scripts/sqlite-windows.sh x64)
  QMTAV_SQLITE_X86=$(scripts/sqlite-windows.sh x86)
  export QMTAV_SQLITE_X64 QMTAV_SQLITE_X86
}
sqlite_for_windows

# ---- 64-bit ---------------------------------------------------------------
step "Qt for 64-bit Windows"
start=$SECONDS
qt=$(scripts/qt-windows.sh x64)
printf '=== Qt for Windows (cached after the first build): %d s\n' $((SECONDS - start))
[ -f "$qt/.complete" ] || { echo "no Qt for Windows in $qt" >&2; exit 1; }

step "64-bit Windows build"
cmake -S . -B build-windows-x64 -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/cmake/mingw-x64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
timed "64-bit build" cmake --build build-windows-x64

step "64-bit tests under Wine"
QMTAV_WINE_ARCH=x64 scripts/wine.sh cmd /c exit 0 >/dev/null 2>&1 || true  # makes the prefix once
stop_wine x64
timed "64-bit tests" isolated_ctest x64 build-windows-x64 --output-on-failure -j2
stop_wine x64

step "64-bit package"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows-x64/CMakeCache.txt)
rm -f "build-windows-x64/qm-tav-r8-sample-$version-win64.zip"
cpack -G ZIP --config build-windows-x64/CPackConfig.cmake -B build-windows-x64 >/dev/null
rm -rf build-windows-x64/_CPack_Packages
ls -l "build-windows-x64/qm-tav-r8-sample-$version-win64.zip"

# ---- 32-bit ---------------------------------------------------------------
step "32-bit Windows build (no Qt: the socket layer, code page 936, qmtav.dll, controller-sim)"
cmake -S . -B build-windows-x86 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQMTAV_QT=OFF -DBUILD_TESTING=ON >/dev/null
timed "32-bit build" cmake --build build-windows-x86

step "32-bit tests under Wine"
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  QMTAV_WINE_ARCH=x86 scripts/wine.sh cmd /c exit 0 >/dev/null 2>&1 || true
  stop_wine x86
  timed "32-bit tests" isolated_ctest x86 build-windows-x86 --output-on-failure -j2
  stop_wine x86
else
  # Some kernels are built without 32-bit program support; Wine's 32-bit
  # loader cannot run there. The files are still checked.
  echo "this machine cannot run 32-bit programs: only the import and export tables are checked"
  ctest --test-dir build-windows-x86 --output-on-failure -R '^windows_pe_tables$'
fi
