# Writes OUT: the source's Git commit as a C++ string literal
# (QMTAV_COMMIT), "unknown" outside a Git checkout, "-modified" added for
# uncommitted changes. Run at every build; the file changes only when the
# commit does, so that nothing is rebuilt for nothing.
execute_process(COMMAND git -C ${SRC} describe --always --abbrev=12 --dirty=-modified
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit unknown)
endif()
set(text "#define QMTAV_COMMIT \"${commit}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
