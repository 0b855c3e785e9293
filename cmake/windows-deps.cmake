# Dependencies of the Windows cross build. The host's header-only libraries
# are copied into the build tree (adding /usr/include to the cross compiler's
# search path would put glibc's headers in front of mingw's), {fmt} is used
# header-only, GoogleTest is built from Debian's sources, and SQLite is
# compiled from its own amalgamation (scripts/fetch-sqlite.sh) and utf8proc
# from Debian's source package (scripts/fetch-utf8proc.sh).
enable_language(C)
# One self-contained .exe per program: no mingw runtime DLLs to ship.
add_link_options(-static)

set(VESK_DEPS_DIR ${CMAKE_BINARY_DIR}/deps)

foreach(dir nlohmann fmt CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${VESK_DEPS_DIR}/include)
endforeach()

add_library(vesk_header_libs INTERFACE)
target_include_directories(vesk_header_libs SYSTEM INTERFACE ${VESK_DEPS_DIR}/include)
target_compile_definitions(vesk_header_libs INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json ALIAS vesk_header_libs)
add_library(fmt::fmt ALIAS vesk_header_libs)
add_library(CLI11::CLI11 ALIAS vesk_header_libs)

set(VESK_SQLITE_DIR ${VESK_DEPS_DIR}/sqlite)
if(NOT EXISTS ${VESK_SQLITE_DIR}/sqlite3.c)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite.sh ${VESK_SQLITE_DIR}
                  RESULT_VARIABLE fetch_rc)
  if(NOT fetch_rc EQUAL 0)
    message(FATAL_ERROR "Could not fetch the SQLite amalgamation")
  endif()
endif()
add_library(vesk_sqlite3 STATIC ${VESK_SQLITE_DIR}/sqlite3.c)
set_target_properties(vesk_sqlite3 PROPERTIES LINKER_LANGUAGE C)
target_include_directories(vesk_sqlite3 SYSTEM PUBLIC ${VESK_SQLITE_DIR})
target_compile_definitions(vesk_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# Optimised without debug information whatever the build type: with it the
# amalgamation alone takes minutes to compile. Its warnings are not ours.
target_compile_options(vesk_sqlite3 PRIVATE -O2 -g0 -w)

set(VESK_UTF8PROC_DIR ${VESK_DEPS_DIR}/utf8proc)
if(NOT EXISTS ${VESK_UTF8PROC_DIR}/utf8proc.c)
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fetch-utf8proc.sh ${VESK_UTF8PROC_DIR}
                  RESULT_VARIABLE fetch_rc)
  if(NOT fetch_rc EQUAL 0)
    message(FATAL_ERROR "Could not fetch the utf8proc sources")
  endif()
endif()
# utf8proc.c includes utf8proc_data.c itself.
add_library(vesk_utf8proc STATIC ${VESK_UTF8PROC_DIR}/utf8proc.c)
set_target_properties(vesk_utf8proc PROPERTIES LINKER_LANGUAGE C)
target_include_directories(vesk_utf8proc SYSTEM PUBLIC ${VESK_UTF8PROC_DIR})
# Without it utf8proc.h declares its functions as DLL imports.
target_compile_definitions(vesk_utf8proc PUBLIC UTF8PROC_STATIC)
target_compile_options(vesk_utf8proc PRIVATE -O2 -g0 -w)

set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
# GoogleTest defines GTest::gtest and GTest::gtest_main itself.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

set(VESK_BENCH OFF CACHE BOOL "" FORCE)

# The emulator that runs the test programs.
set(VESK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
