# Run by `cmake --install` (and so by debhelper): writes vesk-relay.service with the full
# path of the vesk being installed. VESK_UNIT_TEMPLATE, VESK_UNIT_BINDIR and
# VESK_UNIT_DATADIR are set by the install code before this script.
#
# The unit goes where systemd's user manager looks for it under the prefix:
# <prefix>/lib/systemd/user under /usr (Debian's place for a package's user
# units) and /usr/local; <datadir>/systemd/user under any other prefix, which
# is where the user manager looks in ~/.local/share ($XDG_DATA_HOME) and in
# $XDG_DATA_DIRS.
set(VESK_PROGRAM "${CMAKE_INSTALL_PREFIX}/${VESK_UNIT_BINDIR}/vesk")
# As systemd reads ExecStart: "%" starts a specifier; a path with a blank,
# a quote or a backslash is written in double quotes, with \ and \" inside.
string(REPLACE "%" "%%" VESK_PROGRAM "${VESK_PROGRAM}")
if(VESK_PROGRAM MATCHES "[ \t\"'\\]")
  string(REPLACE "\\" "\\\\" VESK_PROGRAM "${VESK_PROGRAM}")
  string(REPLACE "\"" "\\\"" VESK_PROGRAM "${VESK_PROGRAM}")
  set(VESK_PROGRAM "\"${VESK_PROGRAM}\"")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(unit_dir "lib/systemd/user")
else()
  set(unit_dir "${VESK_UNIT_DATADIR}/systemd/user")
endif()
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${unit_dir}/vesk-relay.service")
message(STATUS "Installing: ${unit}")
configure_file("${VESK_UNIT_TEMPLATE}" "${unit}" @ONLY NO_SOURCE_PERMISSIONS)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
