# Debian's hardening flags (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, from dpkg 1.22), for every object
# and program of the build, ours and the bench's references alike:
#   -fstack-protector-strong      a canary in every function with a local array
#   -D_FORTIFY_SOURCE=2           checked string and memory functions (__*_chk);
#                                 needs optimisation, so not in Debug builds
#   -fstack-clash-protection      stack growth probed page by page
#   -fcf-protection               Intel CET branch and return markers
#   -Wformat -Werror=format-security
#   PIE, -z relro -z now          the relocations made read-only before main
#   --as-needed                   NEEDED only for the libraries a program uses,
#                                 so the package depends on nothing more
# and -ffile-prefix-map, so no path of the build machine is written into the
# programs (debug information, __FILE__). The release preset turns it on.
# The Debian package does not use it: debian/rules takes the same flags from
# dpkg-buildflags (so DEB_BUILD_OPTIONS=noopt and the like reach them), adds
# the two that Debian 12's dpkg-buildflags lacks (stack clash, CET), and
# builds with VESK_HARDENING off.
option(VESK_HARDENING "Build with Debian's hardening flags" OFF)
if(VESK_HARDENING AND NOT WIN32)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat
                      -Werror=format-security -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_definitions(_FORTIFY_SOURCE=2)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,--as-needed)
endif()
