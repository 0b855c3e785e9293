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
    "src/platform/fs.h:3: error: includes \"common/base/clock.h\" of layer base (2) from layer platform (1)"
    "src/vesk/poll/send.cpp:3: error: includes \"vesk/poll/listener_stops.h\" of layer listener (6) from layer services (5)"
    "src/vesk/wire/frame.h: error: belongs to no layer"
    "src/common/base/clock.cpp:3: error: includes the operating-system header <sys/time.h> outside src/platform/"
    "src/vesk/poll/send_test.cpp:4: error: includes the operating-system header <Windows.h> outside src/platform/"
    "src/vesk/cli/main.cpp:7: error: asks which operating system it is built for (_WIN32) outside src/platform/"
    "check_layers: 6 file(s) or include(s) break the layers")
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the bad tree's report lacks\n  ${expected}\nit was:\n${err}")
  endif()
endforeach()
