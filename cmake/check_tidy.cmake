# clang-tidy (the root .clang-tidy) finds nothing in one tracked source file
# and the project's headers it includes, every warning counted as an error.
if(NOT CLANG_TIDY)
  message("skipped: clang-tidy is not installed (apt-get install clang-tidy)")
  return()
endif()
file(READ ${BUILD}/compile_commands.json database)
if(database MATCHES "\"file\": \"${SOURCE}/${FILE}\"")
  set(flags -p ${BUILD})
else()
  # Not built here (a benchmark): the language and the include folder the
  # project compiles everything with.
  set(flags -- -std=c++20 -I${SOURCE})
endif()
execute_process(COMMAND ${CLANG_TIDY} --quiet --warnings-as-errors=* ${SOURCE}/${FILE} ${flags}
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE status OUTPUT_VARIABLE findings
                ERROR_VARIABLE notes)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "clang-tidy on ${FILE}:\n${findings}${notes}")
endif()
