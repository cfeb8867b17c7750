file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE installed RELATIVE ${WORK} ${WORK}/*)
list(SORT installed)
set(expected bin/notesum share/doc/notesum/changelog.gz share/doc/notesum/copyright
             share/man/man1/notesum.1.gz)
if(NOT installed STREQUAL "${expected}")
  message(FATAL_ERROR "installed: ${installed}")
endif()
