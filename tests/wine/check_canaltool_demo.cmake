cmake_minimum_required(VERSION 3.25)
# Runs canaltool.exe's demo under Wine over the simulated driver beside it: it must end with
# exit code 0 and report every frame sent as received.
#   cmake -DWINE=... -DCANALTOOL=... -P this
execute_process(COMMAND ${WINE} ${CANALTOOL} demo --seconds 1 --gap 5
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "canaltool demo failed (${rc}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "sent ([0-9]+) frames, [^ ]+ received ([0-9]+)")
  message(FATAL_ERROR "canaltool demo printed no summary:\n${out}\n${err}")
endif()
if(CMAKE_MATCH_1 EQUAL 0 OR NOT CMAKE_MATCH_1 EQUAL CMAKE_MATCH_2)
  message(FATAL_ERROR "canaltool demo lost frames: ${CMAKE_MATCH_0}")
endif()
message(STATUS "${CMAKE_MATCH_0}")
