# Debian's own checker on the packages as cpack makes them, pedantic tags
# and informational ones included: no tag at all. A tag that does not apply
# is overridden in debian/notesum.lintian-overrides, with the reason.
if(SANITIZED)
  message("skipped: a package of a sanitizer build would carry the sanitizer runtimes")
  return()
endif()
if(NOT SPLIT_DEBUG)
  message("skipped: cpack's debug package is the split debug file, and this build keeps its "
          "debug information in the program (NOTESUM_SPLIT_DEBUG)")
  return()
endif()
# Installed after the build folder was configured, it is found now.
if(NOT LINTIAN)
  find_program(lintian_now lintian)
  set(LINTIAN ${lintian_now})
endif()
if(NOT LINTIAN)
  message("skipped: lintian is not installed (apt-get install lintian)")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND cpack -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
file(GLOB debs ${WORK}/*.deb)
# lintian leaves a folder of its own in the temporary folder: keep it here.
file(MAKE_DIRECTORY ${WORK}/tmp)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK}/tmp
                        ${LINTIAN} --fail-on error,warning --pedantic --display-info ${debs}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("lintian --pedantic --display-info on the .deb files:\n${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lintian: status ${status}\n${out}${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "lintian: tags on the packages")
endif()
