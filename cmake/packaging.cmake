# What `cmake --install` puts where, and the packages CPack makes of it:
#   Linux (release build):  cpack -G DEB  ->  vesk_<version>_amd64.deb
#   Windows (windows build): cpack -G ZIP  ->  vesk-<version>-win64.zip
# The installed programs are stripped (the build tree keeps its symbols).
include(GNUInstallDirs)
install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()")

set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "vesk developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "messages and alarms between AI coding-agent sessions")
set(VESK_MAINTAINER_EMAIL "vesk@example.org" CACHE STRING "The package maintainer's address")

# The man page is made in every build: the docs tests read it.
configure_file(docs/vesk.1.in ${CMAKE_BINARY_DIR}/vesk.1 @ONLY)

if(WIN32)
  # One folder: the two programs, the README and the host contract, and the
  # notices of what is linked into the programs (statically, each .exe runs
  # on its own: no glibc and no hiredis there, but mingw-w64's runtime).
  install(TARGETS vesk alarm_check RUNTIME DESTINATION .)
  install(FILES README.md docs/events.md DESTINATION .)
  install(FILES packaging/copyright-windows.txt DESTINATION . RENAME copyright.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vesk-${PROJECT_VERSION}-win64)
  include(CPack)
  return()
endif()

# alarm_check is a check of an installation, not a command of everyday use:
# it goes beside the package's private programs, off the PATH (vesk(1) says
# how to run it).
install(TARGETS vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS alarm_check RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vesk)
# Stripped as Debian strips (dh_strip): also without the compilers' .comment
# notes, which only name the compiler versions.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  foreach(program \"${CMAKE_INSTALL_BINDIR}/vesk\" \"${CMAKE_INSTALL_LIBEXECDIR}/vesk/alarm_check\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()")

# The man page and the changelog go in compressed, as Debian has them
# (gzip -n: no name or time stamp inside, so the same input gives the same bytes).
string(TIMESTAMP VESK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(VESK_COMPRESSED ${CMAKE_BINARY_DIR}/vesk.1.gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${VESK_COMPRESSED}
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/vesk.1 ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/vesk.1 ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(vesk_compressed_docs ALL DEPENDS ${VESK_COMPRESSED})
install(FILES ${CMAKE_BINARY_DIR}/vesk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/events.md packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES scripts/vesk-completion.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vesk)

# The relay's systemd user unit names the installed vesk by its full path,
# which is known only when installing (cpack installs under /usr, a user
# perhaps under ~/.local), so it is written then, and so is its folder (see
# cmake/install-relay-unit.cmake).
install(CODE "set(VESK_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/vesk-relay.service.in\")
set(VESK_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VESK_UNIT_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT cmake/install-relay-unit.cmake)

# The Debian package: what the install above puts under /usr. Depends comes
# from dpkg-shlibdeps on the programs: the Debian packages of the shared
# libraries they load, each at the version the build saw or later.
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "vesk developers <${VESK_MAINTAINER_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# bash loads the completion through bash-completion; the relay needs a Redis
# server, here or on another machine.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS redis-server)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The first line of the package description is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vesk makes an AI coding-agent session reachable by other agent sessions: one
listener beside each session keeps messages that arrive while its agent is
busy, fires timed alarms and hands everything to the agent host as lines on
standard output. vesk relay links the agents of several machines through one
Redis server; it comes with a systemd user unit, vesk-relay.service.")
include(CPack)
