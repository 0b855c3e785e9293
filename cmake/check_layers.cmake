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
# Of the `#include <...>` lines, those naming a header that is not on the
# allow-list below (the C++ standard library and our libraries) are refused
# in every scanned file outside the platform layer, unit tests included, and
# so is a conditional on a reserved macro name (_WIN32, __linux__,
# __FreeBSD__, ...): the platform layer is the one place that speaks to the
# system, so every other file builds on every platform.
#
# To put a directory or a file into a layer, add its path prefix to that
# layer's line. A prefix matches file names too: "src/listener/wake" would
# put wake.h, wake.cpp and every wake_*.{h,cpp} into a layer of their own.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "check_layers: pass -DROOT=<source tree>")
endif()

# Bottom-up: rank|name|path prefix|path prefix...
set(layers
  "0|foundation|src/foundation/"
  "1|platform|src/platform/"
  "2|base|src/base/"
  "3|sqlite|src/sqlite/"
  "4|storage|src/storage/"
  "5|console|src/console/"
  "6|message|src/message/"
  "7|alarms|src/alarms/"
  "8|send|src/send/"
  "9|relay|src/relay/"
  "10|listener|src/listener/"
  "11|ops|src/ops/"
  "12|mcp|src/mcp/"
  "13|programs|src/cli/|alarm_check/"
)

# The headers every layer may include: the C++ standard library (with the
# <c...> forms of the C library it carries) and the libraries we build on.
# Each entry is a regular expression on the name between the angle brackets.
# Any other <...> header is the operating system's (POSIX, Linux, the Windows
# SDK, whatever system comes next) and only the platform layer includes it:
# an allow-list, so a header nobody thought of is refused, not let through.
set(portable_headers
  "^(algorithm|any|array|atomic|bit|bitset|charconv|chrono|compare|concepts|condition_variable|coroutine|deque|exception|filesystem|format|forward_list|fstream|functional|future|initializer_list|iomanip|ios|iosfwd|iostream|istream|iterator|latch|limits|list|locale|map|memory|memory_resource|mutex|new|numbers|numeric|optional|ostream|queue|random|ranges|ratio|regex|scoped_allocator|semaphore|set|shared_mutex|source_location|span|sstream|stack|stdexcept|stop_token|streambuf|string|string_view|system_error|thread|tuple|type_traits|typeindex|typeinfo|unordered_map|unordered_set|utility|valarray|variant|vector|version)$"
  "^c(assert|ctype|errno|fenv|float|inttypes|limits|locale|math|setjmp|signal|stdarg|stddef|stdint|stdio|stdlib|string|time|uchar|wchar|wctype)$"
  "^(fmt|nlohmann|CLI|gtest|gmock|benchmark|hiredis)/"
  "^(sqlite3|utf8proc)\\.h$"
)
string(JOIN "|" portable_header_pattern ${portable_headers})
# Outside the platform layer a conditional names none of the compiler's or
# the system's own macros (reserved names: an underscore and a capital, or
# two underscores) but these, which say nothing about the system.
set(portable_macros "__cplusplus|__has_include|__has_cpp_attribute")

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

# Sets <var> to the first reserved macro name on a conditional line that is
# not one of the portable ones, or to the empty string.
function(reserved_macro line var)
  string(REGEX MATCHALL "[A-Za-z0-9_]+" words "${line}")
  foreach(word IN LISTS words)
    if(word MATCHES "^(_[A-Z]|__)" AND NOT word MATCHES "^(${portable_macros})$")
      set(${var} "${word}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} "" PARENT_SCOPE)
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
  file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*(include[ \t]*[<\"]|(if|ifdef|ifndef|elif)[^A-Za-z0-9_])")
  foreach(line IN LISTS includes)
    # What only the platform layer may do: ask which system it is built
    # for, or include one of the system's headers.
    set(system_use "")
    set(included "")
    if(line MATCHES "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)[^A-Za-z0-9_]")
      reserved_macro("${line}" macro)
      if(NOT macro STREQUAL "")
        set(system_use "asks which operating system it is built for (${macro})")
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      if(NOT header MATCHES "${portable_header_pattern}")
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
