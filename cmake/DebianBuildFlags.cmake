# Debian builds its packages with the flags dpkg-buildflags gives. With
# hardening=+all they add stack protection, checked (fortified) C library
# calls, and full RELRO with immediate binding; the program is then built as
# the archive would build it, whoever runs cpack. The build type's own flags
# come after them on the command line, so its -O3 wins over their -O2.
#
# Only optimised builds without sanitizers take them: fortified calls need
# optimisation, and the sanitizers bring checks of their own.
option(NOTESUM_DEBIAN_FLAGS
       "Optimised builds use dpkg-buildflags' flags for hardening=+all, where it is installed" ON)

set(NOTESUM_DEBIAN_FLAGS_USED OFF)
if(NOTESUM_DEBIAN_FLAGS AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT NOTESUM_SANITIZE
   AND NOT NOTESUM_FUZZ)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
      # Run in the source folder: -ffile-prefix-map maps it to ".", so the
      # objects do not depend on where the tree was checked out.
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE debian_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
    endforeach()
    # Two features that bookworm's dpkg-buildflags does not have and later
    # ones add (stackclash, branch): stack clash protection, and control-flow
    # protection where the compiler has it (x86). debian/rules adds the same;
    # their cost is in bench/README.md.
    include(CheckCXXCompilerFlag)
    foreach(flag -fstack-clash-protection -fcf-protection)
      string(MAKE_C_IDENTIFIER "NOTESUM_HAVE${flag}" have)
      check_cxx_compiler_flag(${flag} ${have})
      if(${have} AND NOT " ${debian_CXXFLAGS} " MATCHES " ${flag} ")
        string(APPEND debian_CFLAGS " ${flag}")
        string(APPEND debian_CXXFLAGS " ${flag}")
      endif()
    endforeach()
    # CMake names each source by its full path, and a build folder inside the
    # tree would map to ./build/<preset>, against which debuggers read those
    # names. Two more maps (the later one wins) make the names relative to the
    # source folder and the build folder "." too: addr2line prints
    # ./parse/note_line.cc:169.
    set(maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
    string(APPEND CMAKE_C_FLAGS " ${debian_CPPFLAGS} ${debian_CFLAGS} ${maps}")
    string(APPEND CMAKE_CXX_FLAGS " ${debian_CPPFLAGS} ${debian_CXXFLAGS} ${maps}")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " ${debian_LDFLAGS}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${debian_LDFLAGS}")
    set(NOTESUM_DEBIAN_FLAGS_USED ON)
    message(STATUS "Debian's build flags (dpkg-buildflags, hardening=+all): "
                   "${debian_CPPFLAGS} ${debian_CXXFLAGS} ${debian_LDFLAGS} ${maps}")
  else()
    message(STATUS "Debian's build flags: dpkg-buildflags not found (Debian package "
                   "dpkg-dev), so the package is built without them")
  endif()
elseif(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT NOTESUM_DEBIAN_FLAGS)
  message(STATUS "Debian's build flags: off (NOTESUM_DEBIAN_FLAGS)")
endif()
