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
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  "$loader" wineboot -i >/dev/null 2>&1 || true
fi
exec "$loader" "$@"
