# What a user gets: install rules, man pages and the CPack packages (the .deb and the source
# archive from the native tree, the Windows zip from the 32-bit tree). The Makefile's dist target runs cpack.
include(GNUInstallDirs)
set(KAVO_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

set(CPACK_PACKAGE_NAME kavo-loader)
set(CPACK_PACKAGE_VENDOR "kavo-loader developers")
set(CPACK_PACKAGE_VERSION ${KAVO_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware uploader for the KAVO control board")
set(CPACK_PACKAGE_DESCRIPTION "\
Loads a firmware image into a KAVO control board through the board's\n\
resident loader over a serial port, checking the checksum the board returns\n\
for every block. kavo-upload does it from a shell or a production script,\n\
kavo-board-sim plays the board on a pseudo-terminal for trying it out.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # The zip for technicians: the two programs and a README.txt in Notepad's line endings.
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL i686)
    set(CPACK_PACKAGE_FILE_NAME kavo-loader-${KAVO_VERSION}-win32)
  else()
    set(CPACK_PACKAGE_FILE_NAME kavo-loader-${KAVO_VERSION}-win64)
  endif()
  configure_file(${KAVO_PACKAGING_DIR}/README-windows.txt ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS kavo-loader kavo-upload kavo-station RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
else()
  install(TARGETS kavo-upload kavo-board-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Man pages from each program's own --help and --version, with examples and exit status from
  # packaging/PROGRAM.h2m.
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(kavo_man_pages)
    # Each program's help in the form help2man reads: usage lines whole, no examples or exit status.
    set(kavo_help_option_kavo-upload --help-option=--help-man)
    set(kavo_help_option_kavo-board-sim --help-option=--help-man)
    foreach(program kavo-upload kavo-board-sim)
      set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
      add_custom_command(OUTPUT ${page} ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${HELP2MAN} --no-info --section=1 "--source=kavo-loader ${KAVO_VERSION}" ${kavo_help_option_${program}}
                --include=${KAVO_PACKAGING_DIR}/${program}.h2m --output=${page} $<TARGET_FILE:${program}>
        COMMAND gzip -9nf -k ${page}
        DEPENDS ${program} ${KAVO_PACKAGING_DIR}/${program}.h2m
        COMMENT "Man page ${program}.1"
        VERBATIM)
      list(APPEND kavo_man_pages ${page})
      install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
    add_custom_target(kavo-man ALL DEPENDS ${kavo_man_pages})
  else()
    message(WARNING "help2man not found: no man pages (make deps installs it)")
  endif()

  # Debian wants a changelog beside the copyright of a native package, compressed without a time stamp.
  configure_file(${KAVO_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/doc/changelog COPYONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
    COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/doc/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog VERBATIM)
  add_custom_target(kavo-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${KAVO_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The README's pictures, where its links look for them.
  install(FILES ${CMAKE_SOURCE_DIR}/docs/waiting.png ${CMAKE_SOURCE_DIR}/docs/transfer.png
    ${CMAKE_SOURCE_DIR}/docs/done.png ${CMAKE_SOURCE_DIR}/docs/station.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

  set(CPACK_GENERATOR DEB)
  # A hyphen would start a Debian revision: "-dirty" becomes ".dirty" in the package version.
  string(REPLACE "-" "." CPACK_DEBIAN_PACKAGE_VERSION "${KAVO_VERSION}")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kavo-loader developers <kavo-loader@example.org>")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  # The source archive: the tree without git or build output. It reports the plain version.
  set(CPACK_SOURCE_GENERATOR TGZ)
  set(CPACK_SOURCE_PACKAGE_FILE_NAME kavo-loader-${KAVO_VERSION})
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" kavo_source_pattern "${CMAKE_SOURCE_DIR}")
  set(CPACK_SOURCE_IGNORE_FILES "/[.]git(/|$)" "^${kavo_source_pattern}/build/" "~$")
endif()

include(CPack)
