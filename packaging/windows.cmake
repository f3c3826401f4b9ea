# The Windows package: one folder that a user unpacks and runs, with the
# program, our qmtav.dll (which the maker's own replaces), controller-sim, the
# Qt libraries and plugins the window needs and the compiler's runtime
# libraries Qt was built against. `cpack -G ZIP --config
# build-windows-x64/CPackConfig.cmake` makes qm-tav-r8-sample-<version>-win64.zip.
install(TARGETS qm-tav-r8-sample qm-tav-r8 controller-sim qmtav RUNTIME DESTINATION .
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

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(width win64)
else()
  set(width win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qm-tav-r8-sample)
set(CPACK_PACKAGE_FILE_NAME qm-tav-r8-sample-${PROJECT_VERSION}-${width})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)  # the libraries and programs without their symbols
include(CPack)
