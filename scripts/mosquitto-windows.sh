#!/usr/bin/env bash
# Builds the MQTT client library of the bridge for Windows, from Debian's own
# sources with MinGW-w64, once, into a cache folder outside the tree; prints
# that folder:
#   include/mosquitto.h, lib/libmosquitto_static.a   the broker's own client
#                                                    library (the version the
#                                                    host's libmosquitto-dev has)
#   include/openssl/, lib/libssl.a, lib/libcrypto.a   OpenSSL, for mqtts://
#   VERSIONS                                         what was built
# Both as static libraries, so that no DLL has to travel with the programs.
# A second run finds the cache and returns at once.
#   scripts/mosquitto-windows.sh x64|x86
# The first run takes about 10 minutes on 2 free cores (most of it OpenSSL).
# QMTAV_MOSQUITTO_CACHE chooses the cache's parent folder (default
# ~/.cache/qm-tav-r8). CMake takes the folder as -DQMTAV_MOSQUITTO_PREFIX=<folder>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
arch=${1:-x64}
case $arch in
  x64) triple=x86_64-w64-mingw32 openssl_target=mingw64 ;;
  x86) triple=i686-w64-mingw32 openssl_target=mingw ;;
  *) echo "usage: scripts/mosquitto-windows.sh x64|x86" >&2; exit 2 ;;
esac

cache=${QMTAV_MOSQUITTO_CACHE:-$HOME/.cache/qm-tav-r8}
full_version=$(dpkg-query -W -f='${Version}' libmosquitto-dev)
host_version=$(sed 's/[-+].*//' <<<"$full_version")
prefix=$cache/mosquitto-$host_version-mingw-$arch
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
log=$cache/mosquitto-$host_version-mingw-$arch.log
: >"$log"
fail() { tail -30 "$log" >&2; echo "mosquitto-windows.sh: $1 failed; the whole log: $log" >&2; exit 1; }
echo "Building libmosquitto $host_version with OpenSSL for Windows ($arch) into $prefix. Log: $log" >&2

scripts/deps.sh dpkg-dev perl patch >&2
# Both widths share the sources: fetched and unpacked once, under a lock.
src=$cache/src-mosquitto-$host_version
(
  flock 8
  scripts/deb-src.sh
  if [ ! -f "$src/.unpacked" ]; then
    rm -rf "$src" && mkdir -p "$src"
    (cd "$src" && apt-get source -qq "mosquitto=$full_version" && mv mosquitto-*/ mosquitto) || exit 1
    # OpenSSL: the newest version of Debian's source that can be fetched (a
    # security update's source is not always on every mirror; VERSIONS in
    # the cache folder says which was built).
    for version in $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV | uniq); do
      if (cd "$src" && apt-get source -qq "openssl=$version"); then
        (cd "$src" && mv openssl-*/ openssl && echo "$version" >openssl/DEBIAN-VERSION)
        break
      fi
      echo "(openssl $version: its source cannot be fetched here; trying an older one)"
    done
    [ -d "$src/openssl" ] || exit 1
    rm -f "$src"/*.tar.* "$src"/*.dsc
    touch "$src/.unpacked"
  fi
) 8>"$cache/src-mosquitto.lock" >>"$log" 2>&1 || fail "fetching Debian's mosquitto and openssl sources"

build=$cache/build-mosquitto-mingw-$arch
rm -rf "$build" "$prefix"
mkdir -p "$build" "$prefix/include" "$prefix/lib"

# OpenSSL: static, the libraries only. Its configuration folder is the
# standard one of Windows builds, C:/Program Files/Common Files/SSL, which
# only an administrator can write (what the library reads from there can
# load code; Configure takes a path with a drive letter only as relative to
# the prefix); nothing is loaded at run time (no-dso, no-engine, no-module).
cp -a "$src/openssl" "$build/openssl"
(
  cd "$build/openssl"
  # Debian's patch that makes the 32-bit assembler code reach functions
  # through the ELF global offset table, which Windows' object files cannot
  # express, is taken back out (it changes only that code).
  patch -R -p1 <debian/patches/pic.patch
  ./Configure "$openssl_target" no-shared no-dso no-module no-engine no-legacy no-tests \
    --prefix="C:/Program Files/Common Files" --openssldir=SSL --cross-compile-prefix="$triple-" CC=gcc-posix
  grep -q '^OPENSSLDIR=C:/Program Files/Common Files/SSL$' Makefile
  nice -n 10 make -j"$(nproc)" build_libs
) >>"$log" 2>&1 || fail "building OpenSSL"
cp "$build/openssl/libssl.a" "$build/openssl/libcrypto.a" "$prefix/lib/"
cp -r "$build/openssl/include/openssl" "$prefix/include/"

# libmosquitto: the client library only, static, with TLS from the OpenSSL
# above (named the way CMake's FindOpenSSL looks for it with MinGW); no threads of its own (the bridge runs its loop on its own thread),
# no SOCKS proxy, no C++ wrapper.
cmake -S "$src/mosquitto" -B "$build/mosquitto" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR= \
  -DCMAKE_BUILD_TYPE=Release -DWITH_STATIC_LIBRARIES=ON -DWITH_LIB_CPP=OFF \
  -DWITH_TLS=ON -DOPENSSL_INCLUDE_DIR="$prefix/include" \
  -DSSL_EAY="$prefix/lib/libssl.a" -DLIB_EAY="$prefix/lib/libcrypto.a" \
  -DWITH_THREADING=OFF -DWITH_SOCKS=OFF -DWITH_CJSON=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF \
  -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF >>"$log" 2>&1 || fail "configuring libmosquitto"
nice -n 10 cmake --build "$build/mosquitto" --target libmosquitto_static >>"$log" 2>&1 ||
  fail "building libmosquitto"
cp "$build/mosquitto/lib/libmosquitto_static.a" "$prefix/lib/"
cp "$src/mosquitto/include/mosquitto.h" "$src/mosquitto/include/mqtt_protocol.h" "$prefix/include/"
printf 'mosquitto %s\nopenssl %s\n' "$full_version" "$(cat "$src/openssl/DEBIAN-VERSION")" >"$prefix/VERSIONS"
rm -rf "$build"
touch "$prefix/.complete"
echo "$prefix"
