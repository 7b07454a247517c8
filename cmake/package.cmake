# The Debian package: cpack -G DEB in the build directory, versioned
# VERSION-REVISION (1.1.0-1), for Debian 12 and Ubuntu 22.04 alike.
set(INPUTRELAY_DEBIAN_REVISION 1 CACHE STRING
  "The Debian revision of the package: raise it for a new package of the same version")
# The maintainer is a person who answers for the package: given, or the
# packager's DEBFULLNAME and DEBEMAIL (as Debian's tools read them), or else
# the author of the checked-out commit. cpack refuses to build without one.
set(INPUTRELAY_MAINTAINER "" CACHE STRING
  "The package's Maintainer, \"Name <address>\" (default: DEBFULLNAME <DEBEMAIL>, else the commit's author)")
set(maintainer "${INPUTRELAY_MAINTAINER}")
if(NOT maintainer AND DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()
if(NOT maintainer)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%an\ <%ae>
      OUTPUT_VARIABLE maintainer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

set(CPACK_PACKAGE_NAME inputrelay)
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay JSON input messages to a Linux desktop as real input")
set(CPACK_PACKAGE_DESCRIPTION
  "A small helper that a remote-control or automation program starts with the
rectangle of one display. It reads one JSON message per line and posts each
as one keyboard, mouse or scroll-wheel event: through XTEST on X11, through
the compositor's virtual devices or the remote-desktop portal on Wayland, or
through the kernel's uinput device. It releases everything it holds when the
relay ends.")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${INPUTRELAY_DEBIAN_REVISION})
if(homepage)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${homepage}")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The packages of the libraries the program links (libstdc++ and libgcc are
# linked in), named here rather than by dpkg-shlibdeps: Debian 12's
# libx11-xcb1 asks for its own version (2:1.8.4) of every program, though
# XGetXCBConnection, all the program takes from it, is far older, and Ubuntu
# 22.04 has 2:1.7.5. libc6 2.35 is the newest glibc symbol version in the
# program. test/ship checks both against the packaged binary.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.35), libsystemd0, libwayland-client0, libx11-6, libx11-xcb1, libxcb-xkb1, libxcb1, libxkbcommon-x11-0, libxkbcommon0, libxtst6")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-check.cmake)

if(UNIX AND NOT APPLE)
  # The package's own changelog, in Debian's format: one entry for this
  # version and revision, which points to the project's changelog beside it.
  # Its date is the release's, from CHANGELOG.md.
  execute_process(COMMAND date -u -R -d "${INPUTRELAY_RELEASE_DATE} 00:00:00"
    OUTPUT_VARIABLE debian_date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${doc}/changelog.Debian.new
    "inputrelay (${PROJECT_VERSION}-${INPUTRELAY_DEBIAN_REVISION}) unstable; urgency=medium\n"
    "\n"
    "  * Packaged from inputrelay ${PROJECT_VERSION}; its changes are in changelog.gz.\n"
    "\n"
    " -- ${maintainer}  ${debian_date}\n")
  configure_file(${doc}/changelog.Debian.new ${doc}/gz/changelog.Debian COPYONLY)
  add_custom_command(OUTPUT ${doc}/gz/changelog.Debian.gz
    COMMAND ${GZIP} -9nkf ${doc}/gz/changelog.Debian
    DEPENDS ${doc}/gz/changelog.Debian VERBATIM)
  add_custom_target(debian-changelog ALL DEPENDS ${doc}/gz/changelog.Debian.gz)
  # Only in the package: a plain install has no Debian changelog and no
  # overrides of lintian.
  install(FILES ${doc}/gz/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT deb EXCLUDE_FROM_ALL)
  # lintian's rules that do not fit a package made outside Debian's archive,
  # each with its reason.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME inputrelay COMPONENT deb EXCLUDE_FROM_ALL)
  set(CPACK_COMPONENTS_ALL Unspecified deb)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
endif()
include(CPack)
