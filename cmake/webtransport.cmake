# What the web face's HTTP transport (web/) is built with: Boost's Beast and
# Asio, header-only (target boost_headers), and OpenSSL for TLS (target
# web_openssl). Linux: Debian's libboost-dev and libssl-dev. Windows: the
# Boost headers that scripts/boost-windows.sh puts into a cache
# (-DQMTAV_BOOST_PREFIX, or the environment's QMTAV_BOOST_X64 / QMTAV_BOOST_X86),
# and the static OpenSSL that scripts/mosquitto-windows.sh builds beside
# libmosquitto (QMTAV_MOSQUITTO_PREFIX, see mosquitto.cmake). Without them
# the program is built without the web face.
if(WIN32)
  qmtav_windows_library_folder(QMTAV_BOOST scripts/boost-windows.sh)
  if(QMTAV_BOOST_PREFIX)
    find_path(QMTAV_BOOST_INCLUDE_DIR boost/version.hpp PATHS ${QMTAV_BOOST_PREFIX}/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(QMTAV_MOSQUITTO_PREFIX AND EXISTS ${QMTAV_MOSQUITTO_PREFIX}/lib/libssl.a)
    add_library(web_openssl INTERFACE IMPORTED)
    target_include_directories(web_openssl SYSTEM INTERFACE ${QMTAV_MOSQUITTO_PREFIX}/include)
    target_link_libraries(web_openssl INTERFACE ${QMTAV_MOSQUITTO_PREFIX}/lib/libssl.a
                          ${QMTAV_MOSQUITTO_PREFIX}/lib/libcrypto.a ws2_32 gdi32 crypt32 user32 advapi32)
  endif()
else()
  find_path(QMTAV_BOOST_INCLUDE_DIR boost/version.hpp)
  find_package(OpenSSL COMPONENTS SSL Crypto)
  if(OpenSSL_FOUND)
    add_library(web_openssl INTERFACE IMPORTED)
    target_link_libraries(web_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  endif()
endif()

if(QMTAV_BOOST_INCLUDE_DIR)
  file(STRINGS ${QMTAV_BOOST_INCLUDE_DIR}/boost/version.hpp QMTAV_BOOST_VERSION REGEX "^#define BOOST_VERSION ")
  string(REGEX REPLACE "[^0-9]" "" QMTAV_BOOST_VERSION "${QMTAV_BOOST_VERSION}")
endif()
if(QMTAV_BOOST_INCLUDE_DIR AND QMTAV_BOOST_VERSION GREATER_EQUAL 107400 AND TARGET web_openssl)
  add_library(boost_headers INTERFACE IMPORTED)
  target_include_directories(boost_headers SYSTEM INTERFACE ${QMTAV_BOOST_INCLUDE_DIR})
  target_compile_definitions(boost_headers INTERFACE BOOST_ASIO_NO_DEPRECATED)
  if(WIN32)
    target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
  endif()
else()
  if(WIN32)
    message(STATUS "No Boost headers (scripts/boost-windows.sh) or no OpenSSL (scripts/mosquitto-windows.sh) "
                   "for Windows: building without the web face")
  else()
    message(STATUS "No Boost 1.74 or later (libboost-dev) or no OpenSSL (libssl-dev): building without the web face")
  endif()
endif()
option(QMTAV_WEB "Build the web face where Boost and OpenSSL are found" ON)
if(NOT TARGET boost_headers)
  set(QMTAV_WEB OFF)
endif()
