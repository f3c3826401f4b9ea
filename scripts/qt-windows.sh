#!/usr/bin/env bash
# Builds Qt 6 (qtbase: Core, Gui, Widgets, Test) for Windows from Debian's own
# Qt source with MinGW-w64, once, into a cache folder outside the tree; prints
# that folder. A second run finds the cache and returns at once.
#   scripts/qt-windows.sh x64|x86
#   scripts/qt-windows.sh --cached x64|x86   only prints the cache folder, and
#                                            fails when it holds no finished build
# The first run takes about 35 minutes on 2 free cores (x64; x86, the same
# recipe with the i686 compilers, took 60 minutes here with other builds
# running); a first run that was stopped is taken up where it stopped.
# QMTAV_QT_CACHE chooses the cache's parent folder (default ~/.cache/qm-tav-r8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cached_only=false
if [ "${1:-}" = "--cached" ]; then
  cached_only=true
  shift
fi
arch=${1:-x64}
case $arch in
  x64 | x86) ;;
  *) echo "usage: scripts/qt-windows.sh [--cached] x64|x86" >&2; exit 2 ;;
esac

cache=${QMTAV_QT_CACHE:-$HOME/.cache/qm-tav-r8}
host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev | sed 's/[-+].*//')
prefix=$cache/qt-$host_version-mingw-$arch
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
if $cached_only; then
  echo "$prefix"
  exit 1
fi
# One build of a width at a time: a second run (another worktree's) waits
# for the first and then finds its cache.
mkdir -p "$cache"
exec 9>"$prefix.lock"
if ! flock -n 9; then
  echo "Waiting for the build of Qt for Windows ($arch) that runs already..." >&2
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log=$cache/qt-$host_version-mingw-$arch.log
mkdir -p "$cache"
echo "Building Qt $host_version for Windows ($arch) into $prefix; about 35 minutes the first time. Log: $log" >&2

# Debian's source of the Qt the host has. Both widths build from one copy:
# it is fetched and unpacked once, under a lock, so that two first builds
# started together do not do it twice.
src_parent=$cache/src
(
  flock 8
  scripts/deb-src.sh
  if [ ! -f "$src_parent/.unpacked" ]; then
    rm -rf "$src_parent" && mkdir -p "$src_parent"
    (cd "$src_parent" && apt-get source -qq qt6-base="$(dpkg-query -W -f='${Version}' qt6-base-dev)" >&2 &&
       mv qt6-base-*/ qtbase)
    touch "$src_parent/.unpacked"
  fi
) 8>"$cache/src.lock"

# A build of this Qt and width that was cut short (the session or CI run that
# started it was stopped) goes on where it stopped: ninja redoes only what it
# has not recorded as done. Any other build folder is made anew.
build=$cache/build-qt-mingw-$arch
if ! grep -qxF "CMAKE_INSTALL_PREFIX:PATH=$prefix" "$build/CMakeCache.txt" 2>/dev/null; then
  rm -rf "$build"
elif [ -d "$build" ]; then
  echo "Going on with the build that was cut short in $build" >&2
fi
rm -rf "$prefix"
cmake -S "$src_parent/qtbase" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR= \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
  -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF \
  -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_icu=OFF \
  -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF \
  -DFEATURE_tabletevent=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_directwrite3=OFF \
  >"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
nice -n 10 cmake --build "$build" >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
cmake --install "$build" >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
rm -rf "$build"
touch "$prefix/.complete"
echo "$prefix"
