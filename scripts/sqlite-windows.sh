#!/usr/bin/env bash
# Builds SQLite for Windows from Debian's own sqlite3 source (the version the
# host's libsqlite3-dev has) with MinGW-w64, once, into a cache folder outside
# the tree; prints that folder: include/sqlite3.h and lib/libsqlite3.a (a
# static library, so that no SQLite DLL has to travel with the programs).
# A second run finds the cache and returns at once.
#   scripts/sqlite-windows.sh x64|x86
# The first run takes a minute or two. QMTAV_SQLITE_CACHE chooses the cache's
# parent folder (default ~/.cache/qm-tav-r8). CMake takes the folder as
# -DQMTAV_SQLITE_PREFIX=<folder>.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-x64}
case $arch in
  x64) triple=x86_64-w64-mingw32 ;;
  x86) triple=i686-w64-mingw32 ;;
  *) echo "usage: scripts/sqlite-windows.sh x64|x86" >&2; exit 2 ;;
esac

cache=${QMTAV_SQLITE_CACHE:-$HOME/.cache/qm-tav-r8}
full_version=$(dpkg-query -W -f='${Version}' libsqlite3-dev)
host_version=$(sed 's/[-+].*//' <<<"$full_version")
prefix=$cache/sqlite-$host_version-mingw-$arch
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log=$cache/sqlite-$host_version-mingw-$arch.log
mkdir -p "$cache"
echo "Building SQLite $host_version for Windows ($arch) into $prefix. Log: $log" >&2

# Debian's source of the SQLite the host has, and what makes its single-file
# form: tclsh.
scripts/deps.sh tcl dpkg-dev >&2
scripts/deb-src.sh
src=$cache/src-sqlite-$host_version
if [ ! -f "$src/sqlite3.c" ]; then
  # The single-file form (sqlite3.c, sqlite3.h) is generated from the source
  # tree by its own build on the host (tclsh and the host's compiler), once
  # for both widths.
  rm -rf "$src" && mkdir -p "$src"
  (cd "$src" && apt-get source -qq "sqlite3=$full_version" && mv sqlite3-*/ tree) >"$log" 2>&1 ||
    { tail -30 "$log" >&2; exit 1; }
  mkdir "$src/amalgamation"
  (cd "$src/amalgamation" && ../tree/configure --disable-tcl && nice -n 10 make sqlite3.c sqlite3.h) \
    >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
  cp "$src/amalgamation/sqlite3.c" "$src/amalgamation/sqlite3.h" "$src/tree/src/sqlite3ext.h" "$src/"
  rm -rf "$src/tree" "$src/amalgamation"
fi

# Thread-safe (the default), double-quoted string literals refused, no
# extension loading: a journal needs none of SQLite's optional parts.
build=$cache/build-sqlite-mingw-$arch
rm -rf "$build" "$prefix"
mkdir -p "$build" "$prefix/include" "$prefix/lib"
(
  cd "$build"
  nice -n 10 "$triple-gcc-posix" -O2 -DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_DQS=0 \
    -DSQLITE_OMIT_LOAD_EXTENSION -c "$src/sqlite3.c" -o sqlite3.o
  "$triple-ar" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
) >>"$log" 2>&1 || { tail -30 "$log" >&2; exit 1; }
cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$prefix/include/"
rm -rf "$build"
touch "$prefix/.complete"
echo "$prefix"
