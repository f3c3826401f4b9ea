# The header-only libraries the console program uses, CLI11 and nlohmann-json,
# as the targets CLI11::CLI11 and nlohmann_json::nlohmann_json. Natively they
# come from Debian's packages (libcli11-dev, nlohmann-json3-dev) through their
# CMake files. A cross build (MinGW) must not search the host's /usr/include,
# which holds the host's C library too: only the two libraries' own folders
# are copied from there into the build tree and used.
function(qmtav_header_library target package header folder)
  if(TARGET ${target})
    return()
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(${package} CONFIG REQUIRED)
    return()
  endif()
  find_path(QMTAV_${package}_HOST_INCLUDE ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QMTAV_${package}_HOST_INCLUDE)
    message(FATAL_ERROR "${header} not found in /usr/include: install the Debian package (scripts/deps.sh)")
  endif()
  set(copy ${CMAKE_BINARY_DIR}/header-libs)
  file(COPY ${QMTAV_${package}_HOST_INCLUDE}/${folder} DESTINATION ${copy})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${copy}
                                             INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${copy})
endfunction()

qmtav_header_library(CLI11::CLI11 CLI11 CLI/CLI.hpp CLI)
qmtav_header_library(nlohmann_json::nlohmann_json nlohmann_json nlohmann/json.hpp nlohmann)
