# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# which has std::thread). Tests run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QMTAV_MINGW_TRIPLE x86_64-w64-mingw32)
set(QMTAV_WINE_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
