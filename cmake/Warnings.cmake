# One place for the warning flags, so every target is held to the same standard.
function(notesum_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnon-virtual-dtor)
  if(NOTESUM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Test code is held to the same flags; googletest's macros trip none of them.
function(notesum_test name)
  add_executable(${name} ${ARGN})
  notesum_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  if(NOTESUM_SANITIZE)
    target_compile_definitions(${name} PRIVATE NOTESUM_SANITIZED)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
endfunction()
