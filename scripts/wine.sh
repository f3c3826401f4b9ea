#!/usr/bin/env bash
# Runs a Windows program under Wine for the tests: the Wine prefix of this
# project (QMTAV_WINE_PREFIX, default ~/.cache/qm-tav-r8/wine-<arch>), quiet,
# with no Mono or Gecko installer. The architecture comes from the file name
# of this link's target or QMTAV_WINE_ARCH (x64 or x86).
#   scripts/wine.sh PROGRAM.exe ARGS...
# 64-bit programs go straight to wine64: Debian's `wine` picks the 32-bit
# loader whenever wine32 is installed, even where the kernel cannot run it.
set -euo pipefail
arch=${QMTAV_WINE_ARCH:-x64}
case $arch in
  x64) loader=/usr/lib/wine/wine64 ;;
  x86) loader=/usr/lib/wine/wine ;;
  *) echo "wine.sh: QMTAV_WINE_ARCH must be x64 or x86" >&2; exit 2 ;;
esac
export WINEPREFIX=${QMTAV_WINE_PREFIX:-$HOME/.cache/qm-tav-r8/wine-$arch}
export WINELOADER=$loader
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# A Windows program's sockets are made by the Wine server, in the network
# namespace the server runs in, not the program's. Refuse to run when this
# prefix's server lives in another namespace than ours (a test in a network
# namespace of its own would otherwise send from the host's).
own_ns=$(readlink /proc/self/ns/net)
for pid in $(pgrep '^wineserver' 2>/dev/null || true); do
  if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" &&
     [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$own_ns" ]; then
    echo "wine.sh: the Wine server of $WINEPREFIX (pid $pid) runs in another network namespace;" \
         "stop it first: WINEPREFIX=$WINEPREFIX wineserver -k" >&2
    exit 1
  fi
done
# Wine keeps the host's QT_* variables from Windows programs (they belong to
# the host's Qt); one named WINEQT_X reaches them as QT_X.
for name in $(compgen -e | grep '^QT_' || true); do
  export "WINE$name=${!name}"
done
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  "$loader" wineboot -i >/dev/null 2>&1 || true
fi
exec "$loader" "$@"
