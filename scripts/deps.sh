#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing
# when they are all there. Usage: scripts/deps.sh [extra packages...]
set -euo pipefail

packages=(build-essential cmake ninja-build qt6-base-dev qt6-base-dev-tools libgl-dev
          fonts-wqy-microhei netbase iproute2 desktop-file-utils file valgrind
          libsqlite3-dev libcli11-dev nlohmann-json3-dev python3 clang libclang-rt-14-dev
          libmosquitto-dev mosquitto mosquitto-clients openssl libgtest-dev "$@")
# clang: the sanitizer and fuzz builds of ./test. libmosquitto-dev: the MQTT
# bridge; mosquitto, mosquitto-clients, openssl: its tests' broker, password
# file and certificates; libgtest-dev: its tests.

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# A package of another architecture (wine32:i386) needs that architecture
# added first.
for p in "${missing[@]}"; do
  case $p in
    *:*) arch=${p##*:}
         if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
           $sudo dpkg --add-architecture "$arch"
         fi ;;
  esac
done
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
