# Installing Zarp (cmake --install, with --prefix and DESTDIR) and its Debian package (cpack -G DEB).
# Only the program and its manual page are installed; the core library and the tests stay in the build.
include(GNUInstallDirs)

install(TARGETS zarp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/zarp.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME zarp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zarp developers")
# A placeholder address under the reserved .invalid domain: replace it with the real maintainer's.
set(CPACK_PACKAGE_CONTACT "Zarp developers <maintainers@zarp.invalid>")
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
