# OpenSSL 3's libcrypto for the web face (`qm-tav-r8 web`), as the target
# openssl_crypto: Debian's libssl-dev on Linux; on Windows the static build
# that scripts/mosquitto-windows.sh makes beside libmosquitto (its folder as
# cmake/mosquitto.cmake finds it). Without it the web face is not built
# (QMTAV_WEB off: cmake/webtransport.cmake).
if(WIN32)
  if(QMTAV_MOSQUITTO_PREFIX)
    find_path(QMTAV_OPENSSL_INCLUDE_DIR openssl/kdf.h PATHS ${QMTAV_MOSQUITTO_PREFIX}/include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_library(QMTAV_CRYPTO_LIBRARY NAMES libcrypto.a PATHS ${QMTAV_MOSQUITTO_PREFIX}/lib
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(QMTAV_OPENSSL_INCLUDE_DIR AND QMTAV_CRYPTO_LIBRARY)
    add_library(openssl_crypto INTERFACE IMPORTED)
    target_include_directories(openssl_crypto SYSTEM INTERFACE ${QMTAV_OPENSSL_INCLUDE_DIR})
    # What the static libcrypto imports from Windows: sockets (ws2_32), its
    # random seed and event log (advapi32), its message box (user32).
    target_link_libraries(openssl_crypto INTERFACE ${QMTAV_CRYPTO_LIBRARY} ws2_32 advapi32 user32)
  endif()
else()
  find_package(OpenSSL 3.0 COMPONENTS Crypto)
  if(OpenSSL_FOUND)
    add_library(openssl_crypto INTERFACE IMPORTED)
    target_link_libraries(openssl_crypto INTERFACE OpenSSL::Crypto)
  endif()
endif()
