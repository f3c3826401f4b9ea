# qmtav_optional_part(OPTION TARGETS HELP WHY WHY_ON_WINDOWS): the option
# OPTION (ON unless set) for a part of the program that needs the libraries
# TARGETS (a list); where one of them was not found, the part is left out
# and the configure log says why (WHY_ON_WINDOWS in a Windows build).
function(qmtav_optional_part option targets help why why_on_windows)
  option(${option} "${help}" ON)
  foreach(target ${targets})
    if(NOT TARGET ${target})
      if(WIN32)
        set(why "${why_on_windows}")
      endif()
      message(STATUS "${why}")
      set(${option} OFF PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()
