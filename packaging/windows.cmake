# The Windows package: one folder that a user unpacks and runs, with the
# programs, our qmtav.dll (which the maker's own replaces), the Qt libraries
# and plugins the window needs, the compiler's runtime libraries Qt was built
# against, and a note on which package (width) suits the maker's qmtav.dll.
# `cpack -G ZIP --config build-windows-x64/CPackConfig.cmake` makes
# qm-tav-r8-sample-<version>-win64.zip (win32 from a 32-bit build).
if(QMTAV_WIDTH STREQUAL win64)
  set(QMTAV_WIDTH_TEXT "64-bit (x64)")
  set(QMTAV_OTHER_WIDTH win32)
else()
  set(QMTAV_WIDTH_TEXT "32-bit (x86)")
  set(QMTAV_OTHER_WIDTH win64)
endif()

install(TARGETS ${QMTAV_LIBRARY_PROGRAMS} ${QMTAV_SINGLE_FILE_PROGRAMS} qmtav RUNTIME DESTINATION .
        ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)  # no import library in the package
foreach(dll ${QMTAV_QT_DLLS})
  install(FILES ${QT6_INSTALL_PREFIX}/bin/${dll}.dll DESTINATION .)
endforeach()
foreach(plugin platforms/qwindows styles/qwindowsvistastyle)
  get_filename_component(folder ${plugin} DIRECTORY)
  if(EXISTS ${QT6_INSTALL_PREFIX}/plugins/${plugin}.dll)
    install(FILES ${QT6_INSTALL_PREFIX}/plugins/${plugin}.dll DESTINATION ${folder})
  endif()
endforeach()
install(FILES ${QMTAV_RUNTIME_DLLS} DESTINATION .)

# The note, with Windows' line ends so that every editor shows it.
configure_file(WHICH-PACKAGE.txt.in ${CMAKE_CURRENT_BINARY_DIR}/WHICH-PACKAGE.txt NEWLINE_STYLE CRLF @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/WHICH-PACKAGE.txt DESTINATION .)
# The bridge's settings to start from, Windows' paths in it.
if(TARGET bridge)
  configure_file(bridge-windows.conf.example ${CMAKE_CURRENT_BINARY_DIR}/bridge.conf.example NEWLINE_STYLE CRLF @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bridge.conf.example DESTINATION .)
endif()
if(TARGET web)
  configure_file(web-windows.conf.example ${CMAKE_CURRENT_BINARY_DIR}/web.conf.example NEWLINE_STYLE CRLF @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/web.conf.example DESTINATION .)
endif()

# The Wireshark dissector, with how to install it for the user.
install(FILES wireshark/qmtav.lua DESTINATION wireshark)
configure_file(wireshark/INSTALL-windows.txt ${CMAKE_CURRENT_BINARY_DIR}/wireshark-INSTALL.txt NEWLINE_STYLE CRLF @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wireshark-INSTALL.txt DESTINATION wireshark RENAME INSTALL.txt)

# Every program without its symbols, every DLL without those that nothing
# loads (the compiler's and Qt's libraries come with theirs: libstdc++-6.dll
# alone is 24 MB). Installed last: it strips whatever the lines above put in.
install(CODE "
  file(GLOB_RECURSE programs \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.exe\")
  file(GLOB_RECURSE libraries \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/*.dll\")
  foreach(program \${programs})
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${program}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  foreach(library \${libraries})
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${library}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qm-tav-r8-sample)
set(CPACK_PACKAGE_FILE_NAME ${QMTAV_PACKAGE_FILE_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
