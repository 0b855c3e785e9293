# The layer check on two small trees: the good one passes, the bad one fails
# and names each include that goes up a layer with its file, line and layers,
# each operating-system header and each `#if` on the system outside the
# platform layer with its file and line, and each file that belongs to no layer.
#
#   cmake -DSCRIPT=cmake/check_layers.cmake -DFIXTURES=tests/layer_check -P run.cmake

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURES}/good -P ${SCRIPT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the good tree was refused:\n${out}${err}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURES}/bad -P ${SCRIPT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the bad tree was accepted:\n${out}${err}")
endif()
foreach(expected
    "src/platform/fs.h:3: error: includes \"base/clock.h\" of layer base (2) from layer platform (1)"
    "src/send/send.cpp:3: error: includes \"listener/stops.h\" of layer listener (10) from layer send (8)"
    "src/wire/frame.h: error: belongs to no layer"
    "src/base/clock.cpp:3: error: includes the operating-system header <sys/time.h> outside src/platform/"
    "src/send/send_test.cpp:4: error: includes the operating-system header <Windows.h> outside src/platform/"
    "src/cli/main.cpp:5: error: includes the operating-system header <limits.h> outside src/platform/"
    "src/cli/main.cpp:9: error: includes the operating-system header <mswsock.h> outside src/platform/"
    "src/cli/main.cpp:7: error: asks which operating system it is built for (_WIN32) outside src/platform/"
    "src/cli/main.cpp:10: error: asks which operating system it is built for (__FreeBSD__) outside src/platform/"
    "check_layers: 9 file(s) or include(s) break the layers")
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the bad tree's report lacks\n  ${expected}\nit was:\n${err}")
  endif()
endforeach()
