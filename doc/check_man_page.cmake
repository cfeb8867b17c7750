# Installed after the build folder was configured, it is found now.
if(NOT GROFF)
  find_program(groff_now groff)
  set(GROFF ${groff_now})
endif()
if(NOT GROFF)
  message("skipped: groff is not installed (apt-get install groff-base)")
  return()
endif()
execute_process(COMMAND ${GROFF} -man -Tutf8 -ww ${PAGE} RESULT_VARIABLE status
                OUTPUT_QUIET ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff: status ${status}\n${warnings}")
endif()
# mandoc's stricter reading, where it is installed (with lintian's line of the
# README): the style it warns of, a date that is not ISO among them.
find_program(MANDOC mandoc)
if(MANDOC)
  execute_process(COMMAND ${MANDOC} -Tlint ${PAGE} RESULT_VARIABLE status
                  OUTPUT_VARIABLE warnings ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "mandoc -Tlint: status ${status}\n${warnings}")
  endif()
endif()
