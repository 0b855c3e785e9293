# What `cmake --install` puts where. The Debian package is built from debian/
# (dpkg-buildpackage, with debhelper running this install); the Windows zip
# with CPack (cpack -G ZIP in the windows build: vesk-<version>-win64.zip).
# Installed from the build tree, the programs are stripped (the build tree
# keeps its symbols); debhelper strips them itself, into the -dbgsym package.
include(GNUInstallDirs)
if(NOT VESK_INSTALL_FOR_DEBHELPER)
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()")
endif()

# The release's version and date come from debian/changelog, the one record
# of releases: its version must be the project's, and its date is the date of
# the man page and of every file time in a package (SOURCE_DATE_EPOCH).
file(STRINGS debian/changelog VESK_CHANGELOG_TOP LIMIT_COUNT 1)
file(STRINGS debian/changelog VESK_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
if(NOT VESK_CHANGELOG_TOP MATCHES "^vesk \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog's latest entry ('${VESK_CHANGELOG_TOP}') is not for version ${PROJECT_VERSION}")
endif()
if(NOT VESK_CHANGELOG_TRAILER MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "debian/changelog's latest entry has no date: '${VESK_CHANGELOG_TRAILER}'")
endif()
set(day "${CMAKE_MATCH_1}")
set(year "${CMAKE_MATCH_3}")
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND month_names "${CMAKE_MATCH_2}" month)
math(EXPR month "${month} + 1")
if(month LESS 10)
  set(month "0${month}")
endif()
math(EXPR day "${day} + 0")
if(day LESS 10)
  set(day "0${day}")
endif()
set(VESK_RELEASE_DATE "${year}-${month}-${day}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS debian/changelog)

set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "vesk developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "messages and alarms between AI coding-agent sessions")

# The man page is made in every build: the docs tests read it.
configure_file(docs/vesk.1.in ${CMAKE_BINARY_DIR}/vesk.1 @ONLY)

if(WIN32)
  # One folder: the two programs, the README and the host contract, and the
  # notices of what is linked into the programs (statically, each .exe runs
  # on its own: no glibc and no hiredis there, but mingw-w64's runtime).
  install(TARGETS vesk alarm_check RUNTIME DESTINATION .)
  install(FILES README.md docs/events.md DESTINATION .)
  install(FILES packaging/copyright-windows.txt DESTINATION . RENAME copyright.txt)
  # Every file in the zip bears the time of the latest changelog entry, as
  # SOURCE_DATE_EPOCH does in the Debian package, so one tree gives one zip.
  # (The windows build runs on Debian: date and touch are the host's.)
  string(REGEX REPLACE "^.*>  " "" changelog_time "${VESK_CHANGELOG_TRAILER}")
  execute_process(COMMAND date -u -d "${changelog_time}" +%s OUTPUT_VARIABLE VESK_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  install(CODE "execute_process(COMMAND touch -d @${VESK_SOURCE_DATE_EPOCH} \${CMAKE_INSTALL_MANIFEST_FILES}
                                COMMAND_ERROR_IS_FATAL ANY)")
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

# The man page goes in compressed, and from the build tree the changelog
# and the copyright file too, as Debian has them (gzip -n: no name or time
# stamp inside, so the same input gives the same bytes).
set(VESK_COMPRESSED ${CMAKE_BINARY_DIR}/vesk.1.gz)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/vesk.1.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/vesk.1
  DEPENDS ${CMAKE_BINARY_DIR}/vesk.1
  VERBATIM)
if(NOT VESK_INSTALL_FOR_DEBHELPER)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog)
  list(APPEND VESK_COMPRESSED ${CMAKE_BINARY_DIR}/changelog.gz)
  install(FILES debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
add_custom_target(vesk_compressed_docs ALL DEPENDS ${VESK_COMPRESSED})
install(FILES ${CMAKE_BINARY_DIR}/vesk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/events.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES scripts/vesk-completion.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vesk)

# The relay's systemd user unit names the installed vesk by its full path,
# which is known only when installing (debhelper installs under /usr, a user
# perhaps under ~/.local), so it is written then, and so is its folder (see
# cmake/install-relay-unit.cmake).
install(CODE "set(VESK_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/vesk-relay.service.in\")
set(VESK_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VESK_UNIT_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT cmake/install-relay-unit.cmake)
