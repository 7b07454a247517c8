# What is installed beside the program: the manual page, which carries this
# release's version and date, and in share/doc/inputrelay the protocol
# reference, the changelog and the licence as a Debian copyright file. Except
# on Windows the manual page and the changelog are compressed, as man(1) and
# Debian expect them.

# The release date is that of this version's entry in CHANGELOG.md, so a
# version without its entry does not configure.
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md release REGEX "^## ${version_pattern} - ")
if(NOT release MATCHES "^## ${version_pattern} - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
  message(FATAL_ERROR "CHANGELOG.md has no entry \"## ${PROJECT_VERSION} - YYYY-MM-DD\" for this version")
endif()
set(INPUTRELAY_RELEASE_DATE ${CMAKE_MATCH_1})

# Where the package comes from: a GitHub repository's page by default, read
# from the checkout's remote.
set(INPUTRELAY_HOMEPAGE "" CACHE STRING
  "The project's web address (default: the GitHub page of the checkout's remote origin)")
set(homepage "${INPUTRELAY_HOMEPAGE}")
if(NOT homepage)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} remote get-url origin
      OUTPUT_VARIABLE origin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(origin MATCHES "github\\.com[:/]([^/]+/[^/]+)$")
      string(REGEX REPLACE "\\.git$" "" repository "${CMAKE_MATCH_1}")
      set(homepage "https://github.com/${repository}")
    endif()
  endif()
endif()

# The copyright file (Debian's machine-readable format) made from LICENSE:
# its copyright line, and the licence's text (Debian calls this MIT licence
# Expat) indented one space, with "." for an empty line.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\" followed by the licence")
endif()
set(copyright_holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" licence_text)
string(REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
string(REPLACE "\n" "\n " licence_text " ${licence_text}")
set(copyright_source "")
if(homepage)
  set(copyright_source "Source: ${homepage}\n")
endif()
set(doc ${PROJECT_BINARY_DIR}/doc)
file(WRITE ${doc}/copyright.new
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${PROJECT_NAME}\n"
  "${copyright_source}"
  "\n"
  "Files: *\n"
  "Copyright: ${copyright_holder}\n"
  "License: Expat\n"
  "${licence_text}\n")
configure_file(${doc}/copyright.new ${doc}/copyright COPYONLY)
configure_file(docs/inputrelay.1.in ${doc}/inputrelay.1 @ONLY)

install(FILES docs/protocol.md ${doc}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  install(FILES ${doc}/inputrelay.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  # gzip -9n: the best compression, and no name or time stamp inside, so the
  # same sources give the same files.
  find_program(GZIP gzip REQUIRED)
  set(compressed "")
  foreach(pair "${doc}/inputrelay.1|inputrelay.1" "${PROJECT_SOURCE_DIR}/CHANGELOG.md|changelog")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 name)
    add_custom_command(OUTPUT ${doc}/gz/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${doc}/gz/${name}
      COMMAND ${GZIP} -9nf ${doc}/gz/${name}
      DEPENDS ${source} VERBATIM)
    list(APPEND compressed ${doc}/gz/${name}.gz)
  endforeach()
  add_custom_target(docs ALL DEPENDS ${compressed})
  install(FILES ${doc}/gz/inputrelay.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc}/gz/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
