# What every Windows build shares: the system headers' level (Windows 7, for
# WSAPoll), and the compiler's runtime libraries beside the programs that
# need them (those linked with Qt, which is built against them).
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)

# The build's width: in the package's name (win32, win64), and objdump's
# name for the format of its files, for the tests that read them.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QMTAV_WIDTH win32)
  set(QMTAV_PE_FORMAT pei-i386)
else()
  set(QMTAV_WIDTH win64)
  set(QMTAV_PE_FORMAT pei-x86-64)
endif()
set(QMTAV_PACKAGE_FILE_NAME qm-tav-r8-sample-${PROJECT_VERSION}-${QMTAV_WIDTH})
find_program(QMTAV_OBJDUMP NAMES ${QMTAV_MINGW_TRIPLE}-objdump objdump REQUIRED)

# A 32-bit program may use more than 2 GB of addresses (all 4 GB on 64-bit
# Windows); a 64-bit one always may.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--large-address-aware>")
endif()

if(QMTAV_QT)
  set(QMTAV_RUNTIME_DLLS)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${found}")
      # libwinpthread lives with the MinGW system libraries, not the compiler's.
      find_file(found_${dll} ${dll} PATHS /usr/${QMTAV_MINGW_TRIPLE}/lib NO_CACHE NO_DEFAULT_PATH)
      set(found "${found_${dll}}")
    endif()
    if(EXISTS "${found}")
      list(APPEND QMTAV_RUNTIME_DLLS "${found}")
    endif()
  endforeach()
  file(COPY ${QMTAV_RUNTIME_DLLS} DESTINATION ${CMAKE_BINARY_DIR}/bin)
endif()

# The Qt libraries and plugins the program and the tests load, beside them in
# bin/ (Qt looks for its plugins in the program's folder too). Qt's own
# prefix comes from the Qt found, the MinGW build of scripts/qt-windows.sh.
if(QMTAV_QT)
  set(QMTAV_QT_DLLS Qt6Core Qt6Gui Qt6Widgets)
  set(QMTAV_QT_PLUGINS platforms/qwindows platforms/qoffscreen platforms/qminimal styles/qwindowsvistastyle)
  foreach(dll ${QMTAV_QT_DLLS} Qt6Test)
    file(COPY ${QT6_INSTALL_PREFIX}/bin/${dll}.dll DESTINATION ${CMAKE_BINARY_DIR}/bin)
  endforeach()
  foreach(plugin ${QMTAV_QT_PLUGINS})
    get_filename_component(folder ${plugin} DIRECTORY)
    if(EXISTS ${QT6_INSTALL_PREFIX}/plugins/${plugin}.dll)
      file(COPY ${QT6_INSTALL_PREFIX}/plugins/${plugin}.dll DESTINATION ${CMAKE_BINARY_DIR}/bin/${folder})
    endif()
  endforeach()
endif()
