#!/usr/bin/env bash
# The Boost headers for the Windows builds: the web face's HTTP server uses
# Beast and Asio, which are headers only, and links nothing of Boost. They
# are Debian's own, the ones the host's libboost-dev installs (its version,
# with Debian's patches: the very headers the Linux build takes), copied once
# into a cache folder outside the tree, since a cross build must not search
# the host's /usr/include. Prints that folder (include/boost/, VERSIONS).
# The headers are the same for both widths: one folder serves both.
# A second run finds the cache and returns at once.
#   scripts/boost-windows.sh x64|x86
# QMTAV_BOOST_CACHE chooses the cache's parent folder (default
# ~/.cache/qm-tav-r8). CMake takes the folder as -DQMTAV_BOOST_PREFIX=<folder>.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-x64} in
  x64 | x86) ;;
  *) echo "usage: scripts/boost-windows.sh x64|x86" >&2; exit 2 ;;
esac

scripts/deps.sh libboost-dev >&2
header=/usr/include/boost/version.hpp
package=$(dpkg -S "$header" | sed 's/:.*//')
full_version=$(dpkg-query -W -f='${Version}' "$package")
version=$(sed -n 's/^#define BOOST_LIB_VERSION "\([0-9_]*\)"/\1/p' "$header" | tr _ .)
cache=${QMTAV_BOOST_CACHE:-$HOME/.cache/qm-tav-r8}
prefix=$cache/boost-$version-headers
if [ -f "$prefix/.complete" ] && grep -qx "$package $full_version" "$prefix/VERSIONS"; then
  echo "$prefix"
  exit 0
fi

echo "Copying the Boost $version headers of $package $full_version into $prefix" >&2
mkdir -p "$cache"
copy=$(mktemp -d "$cache/boost-copy.XXXXXX")
chmod 755 "$copy"
trap 'rm -rf "$copy"' EXIT
mkdir "$copy/include"
cp -a /usr/include/boost "$copy/include/"
echo "$package $full_version" >"$copy/VERSIONS"
touch "$copy/.complete"
rm -rf "$prefix"
mv "$copy" "$prefix"
echo "$prefix"
