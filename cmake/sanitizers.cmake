# Instrumented builds, used by ./test. Every target of the build gets the
# same instrumentation, so a library and the test that drives it agree.
#   QMTAV_SANITIZE=address,undefined   the whole suite
#   QMTAV_SANITIZE=thread              the threaded tests (target threaded-tests)
#   QMTAV_FUZZ=ON                      the libFuzzer targets in fuzz/ (clang)
# Any sanitizer report ends the process with an error.
set(QMTAV_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined or thread")
option(QMTAV_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(QMTAV_SANITIZE)
  add_compile_options(-fsanitize=${QMTAV_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QMTAV_SANITIZE})
endif()

if(QMTAV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QMTAV_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  # Coverage for the fuzzer in every library it reaches; only the fuzz
  # targets link libFuzzer itself.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
