#!/usr/bin/env bash
# Makes Debian's source packages reachable for apt-get source (a deb-src
# entry beside each deb one of debian.sources), once; does nothing when
# there is one already. For the scripts that build a library for Windows
# from Debian's own source.
set -euo pipefail
if ! ls /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | xargs grep -qs 'deb-src'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    $sudo tee /etc/apt/sources.list.d/qm-tav-r8-src.sources >/dev/null
  $sudo apt-get update -qq
fi
