# A library for Windows that one of scripts/*-windows.sh builds into a cache
# and prints the folder of: the cache variable <NAME>_PREFIX, given with
# -D<NAME>_PREFIX=<folder> or taken from the environment's <NAME>_X64 or
# <NAME>_X86 (as scripts/test-windows.sh sets them), by the build's width.
function(qmtav_windows_library_folder name script)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(from_environment "$ENV{${name}_X64}")
  else()
    set(from_environment "$ENV{${name}_X86}")
  endif()
  set(${name}_PREFIX "" CACHE PATH "For Windows: the folder ${script} prints")
  if(NOT ${name}_PREFIX AND from_environment)
    set_property(CACHE ${name}_PREFIX PROPERTY VALUE "${from_environment}")
  endif()
endfunction()
