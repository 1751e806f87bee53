# Releases: the version number's checks, the Windows version resource, the
# install rules and the packages (CPack: a ZIP on Windows, a .deb and a
# .tar.gz on Linux). Included from the top-level CMakeLists.txt before the
# targets; the install rules and packages are set up at the end of the
# top-level directory, once every target exists, so that an executable
# defined after the include (zelvo_check) is picked up as well.
#
# scripts/release.sh builds the packages of both platforms from a clean
# clone, reproducibly; cmake/reproducible_archive.cmake says how.

include_guard(GLOBAL)
include(GNUInstallDirs)

set(ZELVO_PRODUCT_NAME "Zelvo File Transfer")
set(ZELVO_AUTHORS "The Zelvo File Transfer authors")
set(ZELVO_COPYRIGHT "Copyright (c) 2026 ${ZELVO_AUTHORS}")
set(ZELVO_PACKAGE_NAME zelvo-transfer)
set(ZELVO_HOMEPAGE "https://zelvo-transfer.example/")
set(ZELVO_PACKAGING_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZELVO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH ZELVO_PACKAGING_DIR)
set(ZELVO_PACKAGING_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Python 3 (standard library only) that writes the reproducible packages")

# The help text's version line must be the project's VERSION.
include(${CMAKE_CURRENT_LIST_DIR}/help_version.cmake)
set(zelvo_help_source ${PROJECT_SOURCE_DIR}/src/driver/command_line.cpp)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${zelvo_help_source})
zelvo_check_help_version(${zelvo_help_source} ${PROJECT_VERSION})

# The packages' version: the project's VERSION, or VERSION+N.gHASH for a
# tree N commits after its release (cmake/package_version.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)
zelvo_package_version(${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ZELVO_PACKAGE_VERSION)
if(NOT ZELVO_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
  message(STATUS "Packages of ${ZELVO_PACKAGE_VERSION}: commits after release ${PROJECT_VERSION}")
endif()

# Reproducible builds (scripts/release.sh turns this on): no path of the
# build machine in the objects. The builds may also set SOURCE_DATE_EPOCH,
# which the compiler takes for __DATE__ and __TIME__.
option(ZELVO_REPRODUCIBLE "Keep the build machine's paths out of the binaries" OFF)
if(ZELVO_REPRODUCIBLE)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()

# Hardening, as Debian's build flags have it: checked buffer functions
# where the compiler optimises, relocations read-only and bound at start;
# for Windows (whose C runtime has no checked functions), address
# randomisation (64-bit) and no execution of data.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT ZELVO_FUZZ)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
if(MINGW)
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

if(WIN32)
  enable_language(RC)
  # The PE header's link time would differ from build to build.
  if(MINGW)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()

# Gives a Windows executable a version resource: file and product version
# (the project's VERSION), product name, description, copyright. Does
# nothing on other platforms; a target that has one is left alone later.
function(zelvo_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(already ${target} ZELVO_VERSION_RESOURCE)
  if(already)
    return()
  endif()
  set(zelvo_rc_target ${target})
  set(zelvo_rc_description "${description}")
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(zelvo_rc_file_name ${output_name}${CMAKE_EXECUTABLE_SUFFIX})
  set(version_parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH}
                    ${PROJECT_VERSION_TWEAK})
  list(TRANSFORM version_parts REPLACE "^$" "0")
  list(JOIN version_parts "," zelvo_rc_version_commas)
  set(resource ${PROJECT_BINARY_DIR}/version-resources/${target}.rc)
  configure_file(${ZELVO_PACKAGING_DIR}/windows/version.rc.in ${resource} @ONLY)
  target_sources(${target} PRIVATE ${resource})
  set_property(TARGET ${target} PROPERTY ZELVO_VERSION_RESOURCE ON)
endfunction()

# Copies a document into a package. CONFIGURE fills in @VARIABLES@; each
# REPLACE pair puts the second text for the first (a file's name as the
# package calls it); CRLF gives the Windows package's line ends.
function(zelvo_package_document source destination)
  cmake_parse_arguments(PARSE_ARGV 2 document "CONFIGURE;CRLF" "" "REPLACE")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  if(document_CONFIGURE)
    string(CONFIGURE "${text}" text @ONLY)
  endif()
  set(replacements ${document_REPLACE})
  while(replacements)
    list(POP_FRONT replacements from to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  if(document_CRLF)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE ${destination} "${text}")
endfunction()

# Compresses a file as Debian does (gzip -9n: no name, no time stamp).
function(zelvo_gzip_copy source destination)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  find_program(ZELVO_GZIP gzip REQUIRED)
  cmake_path(GET destination PARENT_PATH folder)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${ZELVO_GZIP} -9n -c ${source} OUTPUT_FILE ${destination}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed: ${result}")
  endif()
endfunction()

# Debian's machine-readable copyright file, the license text taken from
# LICENSE: every line indented by one space, an empty line written " .".
function(zelvo_debian_copyright license destination)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license})
  file(READ ${license} text)
  string(FIND "${text}" "Permission is hereby granted" start)
  if(start LESS 0)
    message(FATAL_ERROR "${license}: no MIT permission notice found")
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(STRIP "${text}" text)
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(zelvo_license_text " ${text}")
  configure_file(${ZELVO_PACKAGING_DIR}/debian/copyright.in ${destination} @ONLY)
endfunction()

# The executables that a release ships, with the description of each.
set(ZELVO_RELEASED_PROGRAMS
    Zelvo_transfer "Zelvo File Transfer utility: sends a command file to a Zelvo regulator"
    zelvo_check "Zelvo command-file checker: shows what the utility would send"
    zelvo_ports "Zelvo port finder: lists the serial ports")

function(zelvo_finish_packaging)
  set(source ${PROJECT_SOURCE_DIR})
  set(staged ${PROJECT_BINARY_DIR}/package-files)
  set(CPACK_PACKAGE_CONTACT "${ZELVO_AUTHORS} <authors@zelvo-transfer.example>")
  # A Debian revision of its own: the .deb is not the upstream release, and
  # its changelog.Debian.gz says what the packaging changed.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${source}/CHANGELOG.md)
  zelvo_package_changelog(${source}/CHANGELOG.md ${PROJECT_VERSION} ${ZELVO_PACKAGE_VERSION}
                          ${staged}/CHANGELOG.md)
  set(programs)
  set(manual_pages)
  set(remaining ${ZELVO_RELEASED_PROGRAMS})
  while(remaining)
    list(POP_FRONT remaining target description)
    if(TARGET ${target})
      zelvo_add_version_resource(${target} "${description}")
      list(APPEND programs ${target})
      string(TOLOWER ${target} page)
      list(APPEND manual_pages ${page})
    endif()
  endwhile()

  if(WIN32)
    # Everything side by side in one folder: what an operator unpacks.
    install(TARGETS ${programs} RUNTIME DESTINATION .)
    # Every document under the name it has here; the guide's links follow.
    zelvo_package_document(${ZELVO_PACKAGING_DIR}/windows/README.txt ${staged}/README.txt
                           CONFIGURE CRLF)
    set(installed ${staged}/README.txt)
    set(windows_texts
        LICENSE LICENSE.txt
        CHANGELOG.md CHANGELOG.txt
        docs/operators-guide.md operators-guide.txt
        docs/adapter-notes.md adapter-notes.txt
        examples/regulator-settings.txt regulator-settings.txt
        packaging/windows/send-settings.bat send-settings.bat)
    while(windows_texts)
      list(POP_FRONT windows_texts from to)
      set(from_file ${source}/${from})
      if(from STREQUAL "CHANGELOG.md")
        set(from_file ${staged}/CHANGELOG.md)
      endif()
      zelvo_package_document(${from_file} ${staged}/${to} CRLF
                             REPLACE adapter-notes.md adapter-notes.txt)
      list(APPEND installed ${staged}/${to})
    endwhile()
    install(FILES ${installed} DESTINATION .)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME Zelvo_transfer-${ZELVO_PACKAGE_VERSION}-windows-x64)
  else()
    set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZELVO_PACKAGE_NAME})
    set(man_dir ${CMAKE_INSTALL_MANDIR}/man1)
    install(TARGETS ${programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # No .comment section: the compilers' names and versions, which the C
    # start-up files bring along.
    foreach(program IN LISTS programs)
      install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)")
    endforeach()
    # The command in lower case, as Linux commands are named; the program
    # keeps its name, which scripts use.
    if(TARGET Zelvo_transfer)
      file(MAKE_DIRECTORY ${staged}/bin)
      file(CREATE_LINK Zelvo_transfer ${staged}/bin/zelvo_transfer SYMBOLIC)
      install(FILES ${staged}/bin/zelvo_transfer DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()

    foreach(page IN LISTS manual_pages)
      zelvo_gzip_copy(${source}/man/${page}.1 ${staged}/man/${page}.1.gz)
      install(FILES ${staged}/man/${page}.1.gz DESTINATION ${man_dir})
    endforeach()
    # "man Zelvo_transfer" finds the page too.
    if(TARGET Zelvo_transfer)
      file(CREATE_LINK zelvo_transfer.1.gz ${staged}/man/Zelvo_transfer.1.gz SYMBOLIC)
      install(FILES ${staged}/man/Zelvo_transfer.1.gz DESTINATION ${man_dir})
    endif()

    # As Debian's helpers leave them: the upstream change log as
    # changelog.gz beside the package's own changelog.Debian.gz, every
    # other document over 4 KiB compressed. The README is the user's.
    zelvo_gzip_copy(${staged}/CHANGELOG.md ${staged}/doc/changelog.gz)
    string(TIMESTAMP zelvo_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    if(ZELVO_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
      set(zelvo_package_of "release ${PROJECT_VERSION}")
    else()
      set(zelvo_package_of "${ZELVO_PACKAGE_VERSION}, built after release ${PROJECT_VERSION}")
    endif()
    configure_file(${ZELVO_PACKAGING_DIR}/debian/changelog.in ${staged}/debian/changelog @ONLY)
    zelvo_gzip_copy(${staged}/debian/changelog ${staged}/doc/changelog.Debian.gz)
    zelvo_debian_copyright(${source}/LICENSE ${staged}/doc/copyright)
    set(documents ${staged}/doc/changelog.gz ${staged}/doc/changelog.Debian.gz
                  ${staged}/doc/copyright)
    foreach(document packaging/debian/README docs/operators-guide.md docs/adapter-notes.md)
      cmake_path(GET document FILENAME name)
      file(SIZE ${source}/${document} size)
      if(size GREATER 4096)
        zelvo_gzip_copy(${source}/${document} ${staged}/doc/${name}.gz)
        list(APPEND documents ${staged}/doc/${name}.gz)
      else()
        list(APPEND documents ${source}/${document})
      endif()
    endforeach()
    install(FILES ${documents} DESTINATION ${doc_dir})
    install(FILES ${source}/examples/regulator-settings.txt ${source}/docs/99-zelvo.rules
            DESTINATION ${doc_dir}/examples)
    # Lintian's notes on what is meant as it is, each with its reason.
    install(FILES ${ZELVO_PACKAGING_DIR}/debian/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${ZELVO_PACKAGE_NAME})

    # The .tar.gz has a README and the license at its top as well.
    string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" platform)
    set(ZELVO_TARBALL_NAME ${ZELVO_PACKAGE_NAME}-${ZELVO_PACKAGE_VERSION}-${platform})
    zelvo_package_document(${ZELVO_PACKAGING_DIR}/tarball/README ${staged}/tarball/README CONFIGURE)
    zelvo_package_document(${source}/LICENSE ${staged}/tarball/LICENSE)
    set(CPACK_ZELVO_TARBALL_TOP_FILES ${staged}/tarball/README ${staged}/tarball/LICENSE)

    set(CPACK_GENERATOR DEB TGZ)
    set(CPACK_PACKAGE_FILE_NAME ${ZELVO_TARBALL_NAME})

    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ZELVO_HOMEPAGE})
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()

  set(CPACK_PACKAGE_NAME ${ZELVO_PACKAGE_NAME})
  set(CPACK_PACKAGE_VENDOR ${ZELVO_AUTHORS})
  set(CPACK_PACKAGE_VERSION ${ZELVO_PACKAGE_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configures a Zelvo regulator from a command file")
  # Lines of the Debian package's long description.
  set(CPACK_PACKAGE_DESCRIPTION
      "Zelvo_transfer opens a serial (COM) port, checks that a Zelvo regulator is"
      "listening, optionally orders a factory restore, streams a text file of"
      "commands one line at a time (each acknowledged before the next) and orders"
      "a reset. The regulator is reached over its own USB port or through a"
      "USB-CAN adapter.")
  if(TARGET zelvo_check)
    list(APPEND CPACK_PACKAGE_DESCRIPTION
         "zelvo_check shows, without a port, what would be sent from a command file.")
  endif()
  if(TARGET zelvo_ports)
    list(APPEND CPACK_PACKAGE_DESCRIPTION
         "zelvo_ports lists the serial ports with the devices behind them, and writes"
         "a udev rule that gives a USB device a stable name.")
  endif()
  list(JOIN CPACK_PACKAGE_DESCRIPTION "\n" CPACK_PACKAGE_DESCRIPTION)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_VERBATIM_VARIABLES ON)
  set(CPACK_THREADS 1)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  # Fixed times, owners and member order in every package.
  set(CPACK_POST_BUILD_SCRIPTS ${ZELVO_PACKAGING_CMAKE_DIR}/reproducible_archive.cmake)
  set(CPACK_ZELVO_PYTHON ${ZELVO_PACKAGING_PYTHON})
  set(CPACK_ZELVO_ARCHIVER ${ZELVO_PACKAGING_DIR}/reproducible_archive.py)
  include(CPack)
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zelvo_finish_packaging)
