# What the web face's HTTP server (web/httpserver.cpp) takes beyond the
# libcrypto of cmake/openssl.cmake: Boost's Beast and Asio, header-only
# (target boost_headers), and OpenSSL's libssl for TLS (target openssl_ssl).
# Linux: Debian's libboost-dev and libssl-dev. Windows: the Boost headers that
# scripts/boost-windows.sh puts into a cache (-DQMTAV_BOOST_PREFIX, or the
# environment's QMTAV_BOOST_X64 / QMTAV_BOOST_X86), and the static libssl that
# scripts/mosquitto-windows.sh builds beside libcrypto. Without them the web
# face is not built (QMTAV_WEB off).
if(WIN32)
  qmtav_windows_library_folder(QMTAV_BOOST scripts/boost-windows.sh)
  if(QMTAV_BOOST_PREFIX)
    find_path(QMTAV_BOOST_INCLUDE_DIR boost/version.hpp PATHS ${QMTAV_BOOST_PREFIX}/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(TARGET openssl_crypto)
    find_library(QMTAV_SSL_LIBRARY NAMES libssl.a PATHS ${QMTAV_MOSQUITTO_PREFIX}/lib
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(QMTAV_SSL_LIBRARY)
    add_library(openssl_ssl INTERFACE IMPORTED)
    # Before the libcrypto it uses; Windows' certificate store (crypt32).
    target_link_libraries(openssl_ssl INTERFACE ${QMTAV_SSL_LIBRARY} openssl_crypto crypt32)
  endif()
else()
  find_path(QMTAV_BOOST_INCLUDE_DIR boost/version.hpp)
  if(TARGET openssl_crypto)
    find_package(OpenSSL 3.0 COMPONENTS SSL)
  endif()
  if(TARGET OpenSSL::SSL)
    add_library(openssl_ssl INTERFACE IMPORTED)
    target_link_libraries(openssl_ssl INTERFACE OpenSSL::SSL openssl_crypto)
  endif()
endif()

if(QMTAV_BOOST_INCLUDE_DIR AND EXISTS ${QMTAV_BOOST_INCLUDE_DIR}/boost/version.hpp)
  file(STRINGS ${QMTAV_BOOST_INCLUDE_DIR}/boost/version.hpp QMTAV_BOOST_VERSION REGEX "^#define BOOST_VERSION ")
  string(REGEX REPLACE "[^0-9]" "" QMTAV_BOOST_VERSION "${QMTAV_BOOST_VERSION}")
endif()
if(QMTAV_BOOST_INCLUDE_DIR AND QMTAV_BOOST_VERSION GREATER_EQUAL 107400)
  add_library(boost_headers INTERFACE IMPORTED)
  target_include_directories(boost_headers SYSTEM INTERFACE ${QMTAV_BOOST_INCLUDE_DIR})
  target_compile_definitions(boost_headers INTERFACE BOOST_ASIO_NO_DEPRECATED)
  if(WIN32)
    target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
  endif()
endif()
qmtav_optional_part(QMTAV_WEB "openssl_crypto;openssl_ssl;boost_headers"
  "Build the web face where OpenSSL 3 and Boost are found"
  "No OpenSSL 3 (libssl-dev) or no Boost 1.74 or later (libboost-dev): building without the web face"
  "No OpenSSL for Windows (scripts/mosquitto-windows.sh x64 or x86 builds it) or no Boost headers (scripts/boost-windows.sh): building without the web face")
