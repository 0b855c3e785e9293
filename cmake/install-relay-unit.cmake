# Run by `cmake --install` (and cpack): writes vesk-relay.service with the full
# path of the vesk being installed. VESK_UNIT_TEMPLATE, VESK_UNIT_BINDIR and
# VESK_UNIT_DIR are set by the install code before this script.
set(VESK_PROGRAM "${CMAKE_INSTALL_PREFIX}/${VESK_UNIT_BINDIR}/vesk")
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${VESK_UNIT_DIR}/vesk-relay.service")
message(STATUS "Installing: ${unit}")
configure_file("${VESK_UNIT_TEMPLATE}" "${unit}" @ONLY NO_SOURCE_PERMISSIONS)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
