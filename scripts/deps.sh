#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing
# when they are all there. Usage: scripts/deps.sh [extra packages...]
#
# Another install may hold the package manager's locks (a fresh Debian
# desktop runs its automatic updates at boot, just when ./run is typed):
# this waits for it, saying so, at most QMTAV_APT_WAIT seconds (600 unless
# set), and then gives up with the reason. tests/scripts/deps_lock.sh tests
# this against stand-ins, and says how to check it against the real locks.
set -euo pipefail

packages=(build-essential cmake ninja-build qt6-base-dev qt6-base-dev-tools libgl-dev
          fonts-wqy-microhei netbase iproute2 desktop-file-utils file valgrind
          libsqlite3-dev libcli11-dev nlohmann-json3-dev python3 clang libclang-rt-14-dev
          libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl libgtest-dev bash-completion man-db
          groff-base libboost-dev chromium chromium-driver python3-selenium tshark systemd "$@")
# clang: the sanitizer and fuzz builds of ./test. libmosquitto-dev, libssl-dev:
# the MQTT bridge (and its check of a ca-file); libssl-dev: the web face too
# (its password hashes, its TLS); mosquitto, mosquitto-clients,
# openssl: its tests' broker, password file and certificates; libgtest-dev:
# its tests. bash-completion, man-db,
# groff-base: the completion's and the manual page's test. libboost-dev: the web
# face's HTTP server (Boost's Beast and Asio, header-only). chromium,
# chromium-driver, python3-selenium: the web page's tests in a real browser.
# tshark: the Wireshark dissector's test (packaging/wireshark/qmtav.lua).
# systemd: systemd-analyze, for the services' units' test (none is started).

wait_seconds=${QMTAV_APT_WAIT:-600}
retry_seconds=${QMTAV_APT_RETRY:-5}
[[ "$wait_seconds" =~ ^[0-9]+$ && "$retry_seconds" =~ ^[0-9]+$ ]] || {
  echo "deps.sh: QMTAV_APT_WAIT and QMTAV_APT_RETRY are numbers of seconds" >&2
  exit 2
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The messages are matched in English whatever the user's language.
lock_held='Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock|dpkg frontend lock was locked'
gave_up() {  # what, seconds waited
  echo "deps.sh: another package install still holds the lock after $2 s;" \
       "$1 was not done. Let it finish and run this again (QMTAV_APT_WAIT=SECONDS waits longer)." >&2
  exit 1
}

# Runs a command that takes a lock which no option of it waits for
# (apt-get update: the package lists' lock; dpkg): again every
# retry_seconds while another process holds it, within the bound.
with_lock_retries() {  # what, command...
  local what=$1 start=$SECONDS out told=""
  shift
  while true; do
    if out=$($sudo env LC_ALL=C "$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if ! grep -Eq "$lock_held" <<<"$out"; then
      printf '%s\n' "$out" >&2
      echo "deps.sh: $what failed." >&2
      exit 1
    fi
    # A try can take a while (apt-get update reads the package lists even
    # when it cannot lock them): the bound counts from the first.
    if [ $((SECONDS - start + retry_seconds)) -gt "$wait_seconds" ]; then
      printf '%s\n' "$out" >&2
      gave_up "$what" $((SECONDS - start))
    fi
    if [ -z "$told" ]; then
      echo "Another package install holds the lock: $(grep -E "$lock_held" <<<"$out" | head -1 | sed 's/^E: //')"
      echo "Waiting for it to finish, at most ${wait_seconds} s..."
      told=1
    fi
    sleep "$retry_seconds"
  done
}

# A package of another architecture (wine32:i386) needs that architecture
# added first.
for p in "${missing[@]}"; do
  case $p in
    *:*) arch=${p##*:}
         if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
           with_lock_retries "adding the architecture $arch" dpkg --add-architecture "$arch"
         fi ;;
  esac
done
with_lock_retries "apt-get update" apt-get update -qq

# apt-get waits for the dpkg lock itself and says so ("Waiting for cache
# lock"); its output is kept to tell a lock given up on from other failures.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! $sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
       -o DPkg::Lock::Timeout="$wait_seconds" "${missing[@]}" 2>&1 | tee "$log"; then
  grep -Eq "$lock_held" "$log" && gave_up "the install" "$wait_seconds"
  echo "deps.sh: apt-get install failed." >&2
  exit 1
fi
