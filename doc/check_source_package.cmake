# The source package of debian/, built twice as dpkg-buildpackage builds it,
# in two folders of other names at two times: the packages come out the same
# byte for byte, lintian finds nothing in the .changes (source and binaries,
# pedantic and informational tags included), and hardening-check finds the
# program hardened.
# The builds below run the package's tests, this one among them, which then
# must not build the package once more.
if(DEFINED ENV{NOTESUM_SOURCE_PACKAGE_CHECK})
  message("skipped: within a build of the source package's check")
  return()
endif()
if(NOT SPLIT_DEBUG)
  message("skipped: this build keeps its debug information for a packaging tool "
          "(NOTESUM_SPLIT_DEBUG), as the source package's own does, which builds no package again")
  return()
endif()
foreach(tool dpkg-buildpackage dpkg-checkbuilddeps dh lintian)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message("skipped: ${tool} is not installed "
            "(apt-get install build-essential debhelper devscripts lintian)")
    return()
  endif()
endforeach()
execute_process(COMMAND dpkg-checkbuilddeps WORKING_DIRECTORY ${SOURCE}
                RESULT_VARIABLE status ERROR_VARIABLE unmet)
if(NOT status EQUAL 0)
  message("skipped: ${unmet}(apt-get build-dep ./)")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
set(trees ${WORK}/first/notesum ${WORK}/second/in/another/folder/notesum-tree)
foreach(tree ${trees})
  # What the build folders and version control leave.
  file(COPY ${SOURCE}/ DESTINATION ${tree} PATTERN .git EXCLUDE PATTERN build EXCLUDE
       PATTERN obj-* EXCLUDE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_OPTIONS=parallel=${JOBS}
                          NOTESUM_SOURCE_PACKAGE_CHECK=1 dpkg-buildpackage -us -uc
                  WORKING_DIRECTORY ${tree} RESULT_VARIABLE status
                  OUTPUT_VARIABLE log ERROR_VARIABLE log)
  file(WRITE ${tree}/../build.log "${log}")
  if(NOT status EQUAL 0)
    string(LENGTH "${log}" length)
    math(EXPR from "${length} - 4000")
    if(from LESS 0)
      set(from 0)
    endif()
    string(SUBSTRING "${log}" ${from} -1 tail)
    message(FATAL_ERROR "dpkg-buildpackage in ${tree}: status ${status}\n...${tail}")
  endif()
  # Past the second of the first build's files.
  execute_process(COMMAND sleep 1)
endforeach()
foreach(deb notesum_${VERSION}_amd64.deb notesum-dbgsym_${VERSION}_amd64.deb)
  if(NOT EXISTS ${WORK}/first/${deb})
    file(GLOB made RELATIVE ${WORK}/first ${WORK}/first/*.deb)
    message(FATAL_ERROR "no ${deb}: the build made ${made}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/first/${deb}
                          ${WORK}/second/in/another/folder/${deb}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${deb}: two builds of one source differ")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK}/tmp)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK}/tmp
                        lintian --pedantic --display-info ${WORK}/first/notesum_${VERSION}_amd64.changes
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("lintian --pedantic --display-info on the .changes:\n${out}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "lintian: status ${status}, tags on the source package\n${err}")
endif()
find_program(HARDENING_CHECK hardening-check)
if(HARDENING_CHECK)
  execute_process(COMMAND dpkg-deb -x ${WORK}/first/notesum_${VERSION}_amd64.deb ${WORK}/root)
  execute_process(COMMAND ${HARDENING_CHECK} ${WORK}/root/usr/bin/notesum OUTPUT_VARIABLE report)
  message("hardening-check:\n${report}")
  foreach(feature "Position Independent Executable" "Stack protected" "Fortify Source functions"
                  "Read-only relocations" "Immediate binding")
    if(NOT report MATCHES "${feature}: yes")
      message(FATAL_ERROR "not hardened: ${feature}")
    endif()
  endforeach()
endif()
