# The MQTT client library of the bridge (`qm-tav-r8 bridge`), as the target
# mosquitto_client: Debian's libmosquitto-dev on Linux; on Windows the static
# build of scripts/mosquitto-windows.sh (with its OpenSSL), whose folder comes
# from -DQMTAV_MOSQUITTO_PREFIX or the environment (QMTAV_MOSQUITTO_X64,
# QMTAV_MOSQUITTO_X86). Without it the command line is built without the
# bridge.
if(WIN32)
  qmtav_windows_library_folder(QMTAV_MOSQUITTO scripts/mosquitto-windows.sh)
  if(QMTAV_MOSQUITTO_PREFIX)
    find_path(MOSQUITTO_INCLUDE_DIR mosquitto.h PATHS ${QMTAV_MOSQUITTO_PREFIX}/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_library(MOSQUITTO_LIBRARY NAMES libmosquitto_static.a PATHS ${QMTAV_MOSQUITTO_PREFIX}/lib
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
else()
  find_path(MOSQUITTO_INCLUDE_DIR mosquitto.h)
  find_library(MOSQUITTO_LIBRARY mosquitto)
endif()

if(NOT WIN32 AND MOSQUITTO_LIBRARY)
  # The TLS library under libmosquitto: the bridge reads a ca-file with it
  # before it starts (Windows: the static one below).
  find_package(OpenSSL COMPONENTS Crypto)
endif()

if(MOSQUITTO_INCLUDE_DIR AND MOSQUITTO_LIBRARY AND (WIN32 OR OpenSSL_FOUND))
  add_library(mosquitto_client INTERFACE IMPORTED)
  target_include_directories(mosquitto_client SYSTEM INTERFACE ${MOSQUITTO_INCLUDE_DIR})
  target_link_libraries(mosquitto_client INTERFACE ${MOSQUITTO_LIBRARY})
  if(NOT WIN32)
    target_link_libraries(mosquitto_client INTERFACE OpenSSL::Crypto)
  endif()
  if(WIN32)
    # Its OpenSSL, built here, reads no certificate store of Windows': a
    # broker's certificate authority must be named (ca-file).
    target_compile_definitions(mosquitto_client INTERFACE LIBMOSQUITTO_STATIC QMTAV_TLS_NEEDS_CA_FILE)
    target_link_libraries(mosquitto_client INTERFACE ${QMTAV_MOSQUITTO_PREFIX}/lib/libssl.a
                          ${QMTAV_MOSQUITTO_PREFIX}/lib/libcrypto.a ws2_32 gdi32 crypt32 user32 advapi32)
  endif()
endif()
qmtav_optional_part(QMTAV_BRIDGE mosquitto_client "Build the MQTT bridge where libmosquitto is found"
  "No libmosquitto, or no OpenSSL (libssl-dev): building without the MQTT bridge"
  "No libmosquitto for Windows (scripts/mosquitto-windows.sh x64 or x86 builds it): building without the MQTT bridge")
