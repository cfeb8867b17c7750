# One place for the warning flags, so every target is held to the same standard.
function(notesum_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnon-virtual-dtor)
  if(NOTESUM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Every test program: held to the same flags (googletest's macros trip none of
# them), linked to googletest's main, its tests found by ctest one by one.
#
#   notesum_test(<name> <source>... [LABELS <label>...] [TIMEOUT <seconds>]
#                [TEST_SUFFIX <suffix>])
#
# LABELS puts its tests in a group of their own (big: `ctest --preset big`),
# TIMEOUT gives each of them that long, TEST_SUFFIX tells their names from
# those of another program built of the same sources.
function(notesum_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;TEST_SUFFIX" "LABELS")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  notesum_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  if(NOTESUM_SANITIZE)
    target_compile_definitions(${name} PRIVATE NOTESUM_SANITIZED)
  endif()
  set(properties)
  if(arg_LABELS)
    list(APPEND properties LABELS "${arg_LABELS}")
  endif()
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  set(suffix)
  if(arg_TEST_SUFFIX)
    set(suffix TEST_SUFFIX ${arg_TEST_SUFFIX})
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 ${suffix} PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 ${suffix})
  endif()
endfunction()
