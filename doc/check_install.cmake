file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE installed RELATIVE ${WORK} ${WORK}/*)
list(SORT installed)
set(expected bin/notesum share/doc/notesum/changelog.gz share/doc/notesum/copyright
             share/doc/notesum/examples/README
             share/doc/notesum/examples/melody/expected.txt
             share/doc/notesum/examples/melody/input.txt
             share/doc/notesum/examples/three_four_measure/expected.txt
             share/doc/notesum/examples/three_four_measure/input.txt
             share/doc/notesum/examples/triplets/expected.txt
             share/doc/notesum/examples/triplets/input.txt
             share/lintian/overrides/notesum share/man/man1/notesum.1.gz)
if(NOT installed STREQUAL "${expected}")
  message(FATAL_ERROR "installed: ${installed}")
endif()
# The debug file on request, where the program's link to it leads.
if(HAVE_DEBUG_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/debug
                          --component debug
                  RESULT_VARIABLE status OUTPUT_QUIET)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${WORK}/debug ${WORK}/debug/*)
  if(NOT status EQUAL 0 OR NOT installed STREQUAL "bin/.debug/notesum.debug")
    message(FATAL_ERROR "--component debug: status ${status}, installed: ${installed}")
  endif()
endif()
