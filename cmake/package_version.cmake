# The version that a package carries, and its change log headed with it.
#
# A package built from the release of the project's VERSION carries that
# version. One built from a tree with commits after it carries
# VERSION+N.gHASH (1.2.0+3.gabc1234): N commits after the release, HASH
# the tree's commit. The release is the commit tagged vVERSION; without
# that tag, the newest commit whose subject begins "Release VERSION", or
# else the commit that set VERSION in CMakeLists.txt. Without git the
# package carries VERSION. The version is found when the build is
# configured: scripts/release.sh configures a fresh clone every time.
#
# As a script, each prints its result or writes its file
# (tests/release/run.sh):
#   cmake -DSOURCE=dir -DVERSION=x.y.z -P cmake/package_version.cmake
#   cmake -DCHANGELOG=file -DVERSION=x.y.z -DPACKAGE_VERSION=v -DOUTPUT=file
#         -P cmake/package_version.cmake

function(zelvo_git source result)
  execute_process(COMMAND ${ZELVO_GIT} -C ${source} ${ARGN} OUTPUT_VARIABLE output
                  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(output "")
  endif()
  set(${result} "${output}" PARENT_SCOPE)
endfunction()

function(zelvo_package_version source version result)
  set(package_version ${version})
  find_program(ZELVO_GIT git)
  if(ZELVO_GIT AND EXISTS ${source}/.git)
    zelvo_git(${source} release rev-parse --verify --quiet "refs/tags/v${version}^{commit}")
    if(release STREQUAL "")
      string(REPLACE "." "[.]" version_pattern ${version})
      zelvo_git(${source} release log -1 --format=%H --extended-regexp
                "--grep=^Release ${version_pattern}([: ]|$)")
    endif()
    if(release STREQUAL "")
      zelvo_git(${source} release log -1 --format=%H
                "-Sproject(zelvo_transfer VERSION ${version} " -- CMakeLists.txt)
    endif()
    if(NOT release STREQUAL "")
      zelvo_git(${source} count rev-list --count ${release}..HEAD)
      if(count GREATER 0)
        zelvo_git(${source} commit rev-parse --short=7 HEAD)
        set(package_version "${version}+${count}.g${commit}")
      endif()
    endif()
  endif()
  set(${result} ${package_version} PARENT_SCOPE)
endfunction()

# The change log as a package gives it to its users, headed with the
# package's version: none of the "For developers" notes (the tests, the
# lab, the code's map); what has no release yet under the package's own
# version, or a section that says that nothing is recorded beyond the
# release. A package of the release itself holds nothing unreleased.
function(zelvo_package_changelog source version package_version destination)
  file(READ ${source} text)
  # Each such section ends at the next heading; its items start with "- ".
  string(REGEX REPLACE "### For developers\n(\n|[^#\n][^\n]*\n)*" "" text "${text}")
  # An empty [Unreleased] section, just after a release, goes whole.
  string(REGEX REPLACE "## \\[Unreleased\\]\n\n+## " "## " text "${text}")
  string(FIND "${text}" "## [Unreleased]" unreleased)
  if(package_version STREQUAL version)
    if(NOT unreleased LESS 0)
      message(FATAL_ERROR "${source}: the release ${version} holds changes under [Unreleased]: "
                          "move them under [${version}]")
    endif()
  elseif(unreleased LESS 0)
    string(FIND "${text}" "\n## " first_section)
    if(first_section LESS 0)
      message(FATAL_ERROR "${source}: no section to put the package's version above")
    endif()
    math(EXPR first_section "${first_section} + 1")
    string(SUBSTRING "${text}" 0 ${first_section} head)
    string(SUBSTRING "${text}" ${first_section} -1 tail)
    string(CONCAT text "${head}## [${package_version}]\n\nBuilt from commits after release "
                  "${version}; this change log records no change since.\n\n${tail}")
  else()
    string(REPLACE "## [Unreleased]" "## [${package_version}]" text "${text}")
  endif()
  file(WRITE ${destination} "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED CHANGELOG)
    zelvo_package_changelog(${CHANGELOG} ${VERSION} ${PACKAGE_VERSION} ${OUTPUT})
  else()
    zelvo_package_version(${SOURCE} ${VERSION} package_version)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${package_version})
  endif()
endif()
