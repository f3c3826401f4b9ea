# Cross-builds for 32-bit Windows with Debian's MinGW-w64 (posix thread model).
# Tests run through 32-bit Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QMTAV_MINGW_TRIPLE i686-w64-mingw32)
set(QMTAV_WINE_EMULATOR env QMTAV_WINE_ARCH=x86 ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
