# CPack post-build script (CPACK_POST_BUILD_SCRIPTS, set in
# cmake/packaging.cmake): makes every package depend only on the installed
# files and SOURCE_DATE_EPOCH.
#
# What CPack 3.25 does by itself, with SOURCE_DATE_EPOCH set: every member's
# time is that epoch and the gzip headers carry no time, in all three
# generators. The DEB generator also sorts the members and gives them to
# root. The TGZ and ZIP generators do neither: members come in the file
# system's order and carry the builder's user and group (and the ZIP's
# MS-DOS times are local times). Those two packages are therefore written
# once more from CPack's staging folder, by packaging/reproducible_archive.py.

if(CPACK_GENERATOR STREQUAL "TGZ")
  set(archive_format tar.gz)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(archive_format zip)
else()
  return()
endif()

list(LENGTH CPACK_PACKAGE_FILES package_count)
if(NOT package_count EQUAL 1)
  message(FATAL_ERROR "expected one ${CPACK_GENERATOR} package, got: ${CPACK_PACKAGE_FILES}")
endif()

# The .tar.gz also gets files at its top (CPACK_ZELVO_TARBALL_TOP_FILES:
# its README and LICENSE), outside what is installed.
set(top_files)
if(archive_format STREQUAL "tar.gz")
  set(top_files ${CPACK_ZELVO_TARBALL_TOP_FILES})
endif()
execute_process(
  COMMAND ${CPACK_ZELVO_PYTHON} ${CPACK_ZELVO_ARCHIVER} ${archive_format} ${CPACK_PACKAGE_FILES}
          ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_PACKAGE_FILE_NAME} ${top_files}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "rewriting ${CPACK_PACKAGE_FILES} failed: ${result}")
endif()
