# The help text prints the version on a line of its own ("  v1.2.0\r\n" in
# src/driver/command_line.cpp); it must be the project's VERSION.
# cmake/packaging.cmake runs the check at configure time; as a script,
#   cmake -DSOURCE=file -DVERSION=x.y.z -P cmake/help_version.cmake
# checks any file (tests/release/run.sh).

function(zelvo_check_help_version source version)
  file(READ ${source} text)
  string(REGEX MATCHALL "\"  v[0-9][^\\\"]*\\\\r\\\\n\"" lines "${text}")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${source}: expected one help-text line \"  vX.Y.Z\\r\\n\", found ${count}")
  endif()
  string(REGEX REPLACE "^\"  v(.*)\\\\r\\\\n\"$" "\\1" help_version "${lines}")
  if(NOT help_version STREQUAL version)
    message(FATAL_ERROR "The help text in ${source} says v${help_version}, the project VERSION "
                        "is ${version}: make them equal")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zelvo_check_help_version(${SOURCE} ${VERSION})
endif()
