# Runs the program on one example in a fresh folder and compares byte for byte.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${EXAMPLE}/input.txt DESTINATION ${WORK})
execute_process(COMMAND ${BINARY} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "exit ${status}, stdout [${out}], stderr [${err}]")
endif()
file(READ ${WORK}/output.txt got HEX)
file(READ ${EXAMPLE}/expected.txt want HEX)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "output.txt differs from expected.txt: ${got} vs ${want}")
endif()
