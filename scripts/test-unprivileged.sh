#!/usr/bin/env bash
# Runs the suite as a maintainer without root on a stock kernel would: as a
# user without root, with net.core.rmem_max at the stock 212,992, so that
# every test either passes there or is skipped saying why.
#
#   sudo scripts/test-unprivileged.sh [USER] [-- CTEST ARGUMENTS...]
#
# It runs the tests of build/ as it is (build it first: ./test --quick), as
# USER (default qmtavdev; made with useradd -m where missing), who gets a
# copy of this tree with build/ and owns it. The copy is mounted over the
# tree, for the run only and for nothing else on the machine, so that every
# path the build holds leads to the user's own files.
#
# Root is needed only around the suite. The setting is global (a network
# namespace sees the host's and cannot change it): it is lowered for the run
# alone and put back when the run ends, however it ends. The run gets a
# network namespace of its own (only loopback: nothing leaves the machine,
# and port 50000 is its own) in which the user has no rights, so a test that
# makes a namespace of its own does it as a user without root would, through
# a user namespace, or is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD

StockRmemMax=212992
user=qmtavdev
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  user=$1
  shift
fi
[ "${1:-}" != -- ] || shift
ctest_args=("$@")

if [ "$(id -u)" -ne 0 ]; then
  echo "test-unprivileged.sh: needs root to make the user and set net.core.rmem_max for the run:" \
       "sudo $0 $user" >&2
  exit 2
fi
if [ ! -f build/CTestTestfile.cmake ]; then
  echo "test-unprivileged.sh: no tests built in build/; ./test --quick builds them" >&2
  exit 2
fi
if ! id "$user" >/dev/null 2>&1; then
  echo "Making the user $user"
  useradd -m "$user"
fi
[ "$(id -u "$user")" -ne 0 ] || { echo "test-unprivileged.sh: $user is root" >&2; exit 2; }
home=$(getent passwd "$user" | cut -d: -f6)

copy=$home/qm-tav-r8-unprivileged
old=""
cleanup() {
  if [ -n "$old" ]; then
    sysctl -q -w net.core.rmem_max="$old"
    echo "net.core.rmem_max is $(sysctl -n net.core.rmem_max) again"
  fi
  rm -rf "$copy"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "Copying the tree with build/ to $copy, owned by $user"
rm -rf "$copy"
mkdir "$copy"
tar -C "$tree" --exclude='./build-*' -cf - . | tar -C "$copy" -xf -
chown -R "$user:" "$copy"

old=$(sysctl -n net.core.rmem_max)
sysctl -q -w net.core.rmem_max=$StockRmemMax
echo "net.core.rmem_max is $StockRmemMax (it was $old) while the suite runs as $user"
status=0
unshare -m -n bash -c 'mount --make-rprivate / && mount --bind "$1" "$2" && ip link set lo up && shift 2 && "$@"' \
  sh "$copy" "$tree" \
  runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin QT_QPA_PLATFORM=offscreen \
    ctest --test-dir "$tree/build" --output-on-failure --no-tests=error -j2 "${ctest_args[@]}" || status=$?
exit $status
