# The checks we keep clean, as tests of the label lint (`ctest --preset lint`,
# which .ci/run runs after the test build): clang-format over every tracked
# C++ file, and clang-tidy over each tracked source file with the flags this
# build compiles it with (its compile database), or, for the few it does not
# build (the benchmarks), with the project's language and include folder.
# A finding fails the test; a missing tool says it was skipped.
find_program(NOTESUM_CLANG_FORMAT clang-format)
find_program(NOTESUM_CLANG_TIDY clang-tidy)
find_package(Git QUIET)

add_test(NAME lint.clang_format
         COMMAND ${CMAKE_COMMAND} -DCLANG_FORMAT=${NOTESUM_CLANG_FORMAT} -DGIT=${GIT_EXECUTABLE}
                 -DSOURCE=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_format.cmake)
set_tests_properties(lint.clang_format PROPERTIES LABELS lint SKIP_REGULAR_EXPRESSION "skipped: ")

# Listed when the build is configured: a source added or removed comes with a
# change to a CMakeLists.txt, which configures the build again.
set(tracked_sources)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} ls-files -- "*.cc"
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE tracked_sources
                  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" tracked_sources "${tracked_sources}")
    # A merge in progress lists a conflicted file once for each side.
    list(REMOVE_DUPLICATES tracked_sources)
  else()
    set(tracked_sources)
  endif()
endif()
if(NOT tracked_sources)
  add_test(NAME lint.clang_tidy COMMAND ${CMAKE_COMMAND} -E echo "skipped: not a git checkout")
  set_tests_properties(lint.clang_tidy PROPERTIES LABELS lint SKIP_REGULAR_EXPRESSION "skipped: ")
endif()
foreach(file ${tracked_sources})
  add_test(NAME lint.clang_tidy.${file}
           COMMAND ${CMAKE_COMMAND} -DCLANG_TIDY=${NOTESUM_CLANG_TIDY} -DBUILD=${PROJECT_BINARY_DIR}
                   -DSOURCE=${PROJECT_SOURCE_DIR} -DFILE=${file}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_tidy.cmake)
  set_tests_properties(lint.clang_tidy.${file} PROPERTIES LABELS lint
                       SKIP_REGULAR_EXPRESSION "skipped: ")
endforeach()

# Each folder includes only the folders below it, and no header includes
# itself through others (tools/include_graph.py).
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND AND GIT_EXECUTABLE)
  add_test(NAME lint.include_graph
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/include_graph.py)
else()
  add_test(NAME lint.include_graph
           COMMAND ${CMAKE_COMMAND} -E echo "skipped: the check needs python3 and git")
endif()
set_tests_properties(lint.include_graph PROPERTIES LABELS lint SKIP_REGULAR_EXPRESSION "skipped: ")
