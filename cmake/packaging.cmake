# Installing Zarp (cmake --install, with --prefix and DESTDIR) and its Debian package (cpack -G DEB).
# Installed are the program, its manual page (gzip -9n) and, in share/doc/zarp, the copyright
# file and the changelog (gzip -9n) that Debian asks of every package; the core library and the
# tests stay in the build.
include(GNUInstallDirs)

# The project's address: the package's Maintainer and the copyright file's Upstream-Contact.
set(ZARP_MAINTAINER "Zarp developers <zarp@zarp-project.org>")

# The changelog's newest entry must be this version's: a release without one would ship the
# previous version's notes under the new number.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog ZARP_CHANGELOG_TOP LIMIT_COUNT 1)
string(REPLACE "." "\\." ZARP_VERSION_PATTERN "${PROJECT_VERSION}")
if(NOT ZARP_CHANGELOG_TOP MATCHES "^zarp \\(${ZARP_VERSION_PATTERN}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${ZARP_CHANGELOG_TOP}': add an entry for ${PROJECT_VERSION}")
endif()

# The copyright file in Debian's machine-readable format, its licence text taken from LICENSE
# (one copy of it): the holders from the "Copyright (c)" line, the permission text from the
# paragraph after it on, each line indented by one space and each blank line written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE ZARP_LICENSE)
if(NOT ZARP_LICENSE MATCHES "Copyright \\(c\\) ([^\n]*)\n\n(Permission is hereby granted.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE is not the MIT licence's text with one 'Copyright (c)' line")
endif()
set(ZARP_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" ZARP_LICENSE_LINES "${CMAKE_MATCH_2}")
set(ZARP_LICENSE_BODY "")
foreach(line IN LISTS ZARP_LICENSE_LINES)
  if(line STREQUAL "")
    set(line ".")
  endif()
  string(APPEND ZARP_LICENSE_BODY " ${line}\n")
endforeach()
string(STRIP "${ZARP_LICENSE_BODY}" ZARP_LICENSE_BODY)
set(ZARP_LICENSE_BODY " ${ZARP_LICENSE_BODY}")
set(ZARP_DOC_BUILD ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${ZARP_DOC_BUILD}/copyright @ONLY)

# Debian installs manual pages and changelogs compressed with gzip -9n: the most compression,
# and no name or time stamp inside, so two builds of the same sources give the same bytes.
find_program(ZARP_GZIP gzip REQUIRED)
set(ZARP_COMPRESSED ${ZARP_DOC_BUILD}/zarp.1.gz ${ZARP_DOC_BUILD}/changelog.gz)
add_custom_command(
  OUTPUT ${ZARP_COMPRESSED}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/zarp.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
          ${ZARP_DOC_BUILD}
  COMMAND ${ZARP_GZIP} -9nf ${ZARP_DOC_BUILD}/zarp.1 ${ZARP_DOC_BUILD}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/man/zarp.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the manual page and the changelog (gzip -9n)"
  VERBATIM)
add_custom_target(zarp_docs ALL DEPENDS ${ZARP_COMPRESSED})
# Built with the program, so that a build of the zarp target alone (as scripts/demo makes)
# can be installed.
add_dependencies(zarp zarp_docs)

install(TARGETS zarp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZARP_DOC_BUILD}/zarp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZARP_DOC_BUILD}/copyright ${ZARP_DOC_BUILD}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME zarp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zarp developers")
set(CPACK_PACKAGE_CONTACT "${ZARP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cut a file into numbered pieces and join them back, with a check")
set(CPACK_PACKAGE_DESCRIPTION
  "Zarp cuts one file into numbered pieces of a fixed size (name.1, name.2, ...),
writes a 40-byte record of what it cut (name.CRC), and joins the pieces back,
checking the joined file's size and piece count against that record. It works
on a coloured 80x25 text screen in a terminal and writes plain text screens
when its output is not a terminal, so scripts can drive it; it never writes
over its source or a piece, and its exit status tells success from failure.")
# Strip the installed program, as Debian's own packages are.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the program's ELF dependencies, so Depends names the ncurses,
# C and C++ runtimes of the machine the package was built on, with their versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# zarp_<version>_<architecture>.deb, the name Debian's tools give a package without a revision.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
