# Fails when a source file includes a header of a higher layer, or outside
# the platform layer includes an operating-system header or asks which
# system it is built for.
#
#   cmake -DROOT=<source tree> -P cmake/check_layers.cmake
#
# Scans the `#include "..."` lines of every .h and .cpp file under
# ROOT/src and ROOT/alarm_check (tests/, bench/ and fuzz/ may include
# anything). A quoted include names a file beside the including one when
# such a file exists there, else a path under src/ (the include directory of
# every target). A file, the including one and the included one alike,
# belongs to the layer whose path prefix in the table below is the longest
# its path (relative to ROOT) starts with. Every scanned file must belong to
# a layer; an included file under no prefix (the test support, say) is not
# ours and not checked. A file may include its own layer and every layer of
# a lower rank, never a higher one. Unit tests (*_test.cpp) may include any
# layer: they link the whole library.
#
# Of the `#include <...>` lines, those naming an operating-system header (the
# list below) are refused in every scanned file outside the platform layer,
# unit tests included, and so is an `#if` on the system a file is built for
# (_WIN32, __linux__, ...): the platform layer is the one place that speaks
# to the system, so every other file builds on every platform.
#
# To put a directory or a file into a layer, add its path prefix to that
# layer's line. A prefix matches file names too: "src/vesk/poll/listener"
# puts listener.h, listener.cpp, every listener_*.{h,cpp} and a directory
# src/vesk/poll/listener/ into the listener layer, above the rest of
# src/vesk/poll/.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "check_layers: pass -DROOT=<source tree>")
endif()

# Bottom-up: rank|name|path prefix|path prefix...
set(layers
  "0|foundation|src/foundation/"
  "1|platform|src/platform/"
  "2|base|src/common/base/"
  "3|sqlite|src/common/sqlite/"
  "4|storage|src/common/veskery/|src/common/spool/|src/common/registry/"
  "5|services|src/vesk/console/|src/vesk/poll/|src/vesk/new_alarm/|src/vesk/relay/"
  "6|listener|src/vesk/poll/listener"
  "7|programs|src/vesk/cli/|src/vesk/mcp/|alarm_check/"
)

# The operating-system headers, as regular expressions on the lower-cased
# name between the angle brackets: the POSIX and Linux interfaces beyond
# standard C and C++, and the Windows SDK. <csignal>, <climits>, <ctime> and
# their C names (other than <signal.h>, which brings sigaction) are standard.
set(os_headers
  "^(sys|netinet|arpa|net|linux|asm|mach)/"
  "^(unistd|fcntl|poll|signal|dirent|pthread|spawn|dlfcn|termios|pwd|grp|netdb|sched|semaphore|syslog|ifaddrs|libgen|glob|fnmatch)\\.h$"
  "^(windows|winsock|winsock2|ws2tcpip|ws2def|winbase|winnt|winternl|winioctl|winerror|winuser|wincrypt|io|direct|process|tlhelp32|shellapi|shlobj|sddl|psapi|iphlpapi|aclapi|userenv|objbase|combaseapi|ntdef|ntstatus|accctrl|lmcons)\\.h$"
)
string(JOIN "|" os_header_pattern ${os_headers})
# The compilers' names for the system a file is built for: outside the
# platform layer no `#if` asks for them.
set(os_macro_pattern "_WIN32|_WIN64|__linux__|__unix__|__APPLE__|_MSC_VER|__MINGW32__|__MINGW64__")

# The table as three parallel lists, one entry per prefix.
set(prefixes "")
set(prefix_ranks "")
set(prefix_names "")
foreach(entry IN LISTS layers)
  string(REPLACE "|" ";" fields "${entry}")
  list(POP_FRONT fields rank name)
  foreach(prefix IN LISTS fields)
    list(APPEND prefixes "${prefix}")
    list(APPEND prefix_ranks ${rank})
    list(APPEND prefix_names ${name})
  endforeach()
endforeach()
list(LENGTH prefixes prefix_count)
math(EXPR last_prefix "${prefix_count} - 1")

# Sets <rank_var> and <name_var> to the layer of path (relative to ROOT), or
# to the empty string when no prefix matches. The longest prefix wins.
function(layer_of path rank_var name_var)
  set(best_len -1)
  set(best_rank "")
  set(best_name "")
  foreach(i RANGE ${last_prefix})
    list(GET prefixes ${i} prefix)
    string(LENGTH "${prefix}" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL prefix AND len GREATER best_len)
      set(best_len ${len})
      list(GET prefix_ranks ${i} best_rank)
      list(GET prefix_names ${i} best_name)
    endif()
  endforeach()
  set(${rank_var} "${best_rank}" PARENT_SCOPE)
  set(${name_var} "${best_name}" PARENT_SCOPE)
endfunction()

# Sets <var> to the number of the first line of file that equals line.
# Only for a violation, so the common case reads only the include lines.
function(line_of file line var)
  file(READ "${ROOT}/${file}" text)
  # Lines become list items; what would split or join items is neutralised
  # first (brackets and backslashes change how CMake splits a list).
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\\" "/" line "${line}")
  string(REPLACE "[" "(" line "${line}")
  string(REPLACE "]" ")" line "${line}")
  string(REPLACE ";" "," line "${line}")
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\r" "" line "${line}")
  string(REPLACE "\n" ";" lines "${text}")
  list(FIND lines "${line}" index)
  math(EXPR number "${index} + 1")
  set(${var} ${number} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
     "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/alarm_check/*.h" "${ROOT}/alarm_check/*.cpp")
list(SORT sources)

# Prints one violation with the number of the line of file that equals line;
# the text is the arguments after line, joined. NOTICE prints it as it is
# (errors are rewrapped), so tools and editors find the file and line.
function(report file line text_head text_tail)
  line_of("${file}" "${line}" line_no)
  message(NOTICE "${file}:${line_no}: error: ${text_head}${text_tail}")
endfunction()

set(violations 0)
foreach(file IN LISTS sources)
  layer_of("${file}" from_rank from_name)
  set(unit_test FALSE)
  if(file MATCHES "_test\\.cpp$")
    set(unit_test TRUE)
  elseif(from_rank STREQUAL "")
    # A new directory joins a layer before it builds: nothing escapes the check.
    message(NOTICE "${file}: error: belongs to no layer; add its directory to the table in "
                   "cmake/check_layers.cmake")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*(include[ \t]*[<\"]|(if|ifdef|ifndef|elif).*${os_macro_pattern})")
  foreach(line IN LISTS includes)
    # What only the platform layer may do: ask which system it is built
    # for, or include one of the system's headers.
    set(system_use "")
    set(included "")
    if(line MATCHES "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif).*(${os_macro_pattern})")
      set(system_use "asks which operating system it is built for (${CMAKE_MATCH_2})")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      string(TOLOWER "${header}" lower)
      if(lower MATCHES "${os_header_pattern}")
        set(system_use "includes the operating-system header <${header}>")
      endif()
    elseif(NOT unit_test AND line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(included "${CMAKE_MATCH_1}")
    endif()
    if(NOT system_use STREQUAL "" AND NOT from_name STREQUAL "platform")
      report("${file}" "${line}" "${system_use} outside src/platform/; "
                                 "the platform layer holds what the systems offer and how they differ")
      math(EXPR violations "${violations} + 1")
    endif()
    if(included STREQUAL "")
      continue()
    endif()
    if(EXISTS "${ROOT}/${dir}/${included}")
      set(target "${dir}/${included}")
    else()
      set(target "src/${included}")
    endif()
    # Most headers are included many times: their layer is looked up once.
    if(NOT DEFINED "rank_of_${target}")
      layer_of("${target}" "rank_of_${target}" "name_of_${target}")
    endif()
    set(to_rank "${rank_of_${target}}")
    set(to_name "${name_of_${target}}")
    if(NOT to_rank STREQUAL "" AND to_rank GREATER from_rank)
      report("${file}" "${line}" "includes \"${included}\" of layer ${to_name} (${to_rank}) from layer "
                                 "${from_name} (${from_rank}); a file includes only its own layer and lower ones")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "check_layers: ${violations} file(s) or include(s) break the layers "
                      "(the table is in cmake/check_layers.cmake)")
endif()
