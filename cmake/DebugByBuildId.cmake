# Puts a copy of the program's debug file where gdb and addr2line look for it
# by the program's build ID: TREE/.build-id/<first two hex digits>/<rest>.debug,
# the layout of /usr/lib/debug. The tree holds only the current build's file.
execute_process(COMMAND ${READELF} -n ${PROGRAM} OUTPUT_VARIABLE notes RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "no build ID in ${PROGRAM}; the linker needs --build-id")
endif()
file(REMOVE_RECURSE ${TREE})
file(MAKE_DIRECTORY ${TREE}/.build-id/${CMAKE_MATCH_1})
file(COPY_FILE ${DEBUG_FILE} ${TREE}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
