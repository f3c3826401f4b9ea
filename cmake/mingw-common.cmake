# Shared part of the MinGW toolchain files; QMTAV_MINGW_TRIPLE names the target.
set(CMAKE_C_COMPILER ${QMTAV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QMTAV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QMTAV_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QMTAV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run through Wine (scripts/wine.sh: the project's own Wine prefix, the
# loader of the target's width). A -DCMAKE_CROSSCOMPILING_EMULATOR= of the
# command line wins, an empty one included.
if(NOT DEFINED CACHE{CMAKE_CROSSCOMPILING_EMULATOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QMTAV_WINE_EMULATOR} CACHE STRING "Runs the Windows tests")
endif()
