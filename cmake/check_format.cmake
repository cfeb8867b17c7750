# clang-format (the root .clang-format) finds nothing to change in any tracked
# C++ file: the list is taken when the test runs, so a new file is checked too.
if(NOT CLANG_FORMAT)
  message("skipped: clang-format is not installed (apt-get install clang-format)")
  return()
endif()
if(NOT GIT)
  message("skipped: git is not installed, so the tracked files are unknown")
  return()
endif()
execute_process(COMMAND ${GIT} ls-files -- "*.cc" "*.h" WORKING_DIRECTORY ${SOURCE}
                OUTPUT_VARIABLE files RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR files STREQUAL "")
  message("skipped: ${SOURCE} is not a git checkout")
  return()
endif()
string(REPLACE "\n" ";" files "${files}")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files} WORKING_DIRECTORY ${SOURCE}
                RESULT_VARIABLE status ERROR_VARIABLE findings)
list(LENGTH files count)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "clang-format would change these (clang-format -i FILE):\n${findings}")
endif()
message("clang-format: ${count} files, nothing to change")
