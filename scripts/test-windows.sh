#!/usr/bin/env bash
# ./test --windows: the Windows builds, made here with MinGW-w64 and tested
# under Wine, first 64-bit (x64), then 32-bit (x86), each the same way:
#   1. Qt for Windows of that width, built once into a cache
#      (scripts/qt-windows.sh, about 35 minutes the first time);
#   2. the program, the stand-in qmtav.dll, controller-sim and the tests into
#      build-windows-<arch>/, every warning of our code an error;
#      build-windows-<arch>/bin/ is the program folder;
#   3. every test that makes sense on Windows run under Wine, offscreen.
#      Where this machine cannot run 32-bit programs (some kernels are built
#      without them), the 32-bit tests are built but only those that read
#      the files without running them (ctest label "static") run, and the
#      others are listed by name as not run;
#   4. the package build-windows-<arch>/qm-tav-r8-sample-<version>-win64.zip
#      (-win32.zip for x86).
# scripts/test-windows.sh x86 (or x64) does one width only.
# Under CI=true, one run builds at most one Qt: a 32-bit Qt not yet cached is
# left for the next run when this run built the 64-bit one (the two together
# do not fit CI's 90 minutes); that run then builds only the 32-bit parts
# without Qt, and says so.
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

# ---- SQLite, libmosquitto and Boost for Windows ------------------------------
# The journal's SQLite, and the bridge's MQTT client library with OpenSSL,
# built once a width from Debian's own sources into a cache (SQLite a minute
# or two the first time, libmosquitto with OpenSSL about ten minutes); the
# web face's Boost headers copied there once; CMake takes the folders from
# these variables.
libraries_for_windows() {
  step "SQLite, libmosquitto and Boost for Windows"
  local arch sqlite mosquitto boost
  for arch in x64 x86; do
    sqlite=$(scripts/sqlite-windows.sh "$arch")
    mosquitto=$(scripts/mosquitto-windows.sh "$arch")
    boost=$(scripts/boost-windows.sh "$arch")
    export "QMTAV_SQLITE_${arch^^}=$sqlite" "QMTAV_MOSQUITTO_${arch^^}=$mosquitto" "QMTAV_BOOST_${arch^^}=$boost"
  done
}
libraries_for_windows

# Whether Wine runs programs of this width here; the first Wine program also
# makes the prefix. Says why not when it cannot.
wine_runs() {  # arch
  if [ "$1" = x86 ] && ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    echo "this machine cannot run 32-bit programs (the kernel refuses Wine's 32-bit loader)"
    return 1
  fi
  if ! QMTAV_WINE_ARCH=$1 timeout 300 scripts/wine.sh cmd /c exit 0 >/dev/null 2>&1; then
    echo "Wine's $1 loader starts no Windows program here"
    return 1
  fi
}

# A build folder configured with (ON) or without (OFF) Qt is made anew for
# the other kind: its cache would keep the toolchain and the choice it has.
fresh_build_dir() {  # dir, ON or OFF
  if [ -f "$1/CMakeCache.txt" ] && ! grep -qx "QMTAV_QT:BOOL=$2" "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}

built_qt=false
windows_build() {  # arch
  local arch=$1 bits=64 width=win64 dir=build-windows-$1 qt start
  [ "$arch" = x86 ] && bits=32 width=win32

  step "Qt for $bits-bit Windows"
  start=$SECONDS
  if [ "${CI:-}" = true ] && $built_qt && ! qt=$(scripts/qt-windows.sh --cached "$arch"); then
    echo "NOT BUILT in this run: Qt for $bits-bit Windows (CI=true, and this run has built" \
         "one Qt already; no cache in $qt). The next run builds it."
    step "$bits-bit Windows build WITHOUT the window (no $bits-bit Qt yet): the parts without Qt"
    fresh_build_dir "$dir" OFF
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DQMTAV_QT=OFF -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  else
    scripts/qt-windows.sh --cached "$arch" >/dev/null || built_qt=true
    qt=$(scripts/qt-windows.sh "$arch")
    printf '=== Qt for %s-bit Windows (cached after the first build): %d s\n' $bits $((SECONDS - start))
    [ -f "$qt/.complete" ] || { echo "no Qt for Windows in $qt" >&2; exit 1; }
    step "$bits-bit Windows build"
    fresh_build_dir "$dir" ON
    cmake -S . -B "$dir" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
      -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DQMTAV_QT=ON -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  fi
  timed "$bits-bit build" cmake --build "$dir"

  step "$bits-bit tests under Wine"
  stop_wine "$arch"
  if wine_runs "$arch"; then
    stop_wine "$arch"
    timed "$bits-bit tests" isolated_ctest "$arch" "$dir" --output-on-failure -j2
  else
    echo "NOT RUN, since Windows programs of this width cannot run here:" \
         $(ctest --test-dir "$dir" -N -LE static | sed -n 's/^ *Test *#[0-9]*: //p')
    echo "Run: the tests that only read the files (label static)."
    timed "$bits-bit static tests" ctest --test-dir "$dir" --output-on-failure -L static
  fi
  stop_wine "$arch"

  if [ -f "$dir/CPackConfig.cmake" ]; then
    step "$bits-bit package"
    local version zip
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
    zip=$dir/qm-tav-r8-sample-$version-$width.zip
    rm -f "$zip"
    cpack -G ZIP --config "$dir/CPackConfig.cmake" -B "$dir" >/dev/null
    rm -rf "$dir/_CPack_Packages"
    ls -l "$zip"
  fi
}

[ $# -gt 0 ] || set -- x64 x86
for arch in "$@"; do
  case $arch in
    x64 | x86) windows_build "$arch" ;;
    *) echo "usage: scripts/test-windows.sh [x64] [x86]" >&2; exit 2 ;;
  esac
done
