cmake_minimum_required(VERSION 3.25)
# canaltool.exe under Wine on what Windows cannot do: its usage text says which commands are
# not there, and those commands say so and fail, whatever their arguments; serve is there.
#   cmake -DWINE=... -DCANALTOOL=... -P this
# Each case: the arguments (a CMake list, "," between them), the exit code, and what the output
# must hold.
set(cases
    "--help|0|serve +offer channels to socketcand network clients\n"
    "--help|0|bridge +join [^\n]*\\(Linux only\\)"
    "serve,--help|0|On Windows too \\(Winsock 2\\)"
    "bridge,--help|0|Linux only: elsewhere, Windows included"
    "serve,--listen,127.0.0.1:0|2|serve needs at least one --bus NAME=PARAMS"
    "serve,--bus,can0=x,--listen,127.0.0.1|2|--listen takes HOST:PORT, not '127.0.0.1'"
    "bridge,vcan0|1|bridge is not available on this system"
    "bridge|1|bridge is not available on this system")
set(problems "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 arguments)
  list(GET entry 1 expected_rc)
  list(GET entry 2 expected_text)
  string(REPLACE "," ";" arguments "${arguments}")
  execute_process(COMMAND ${WINE} ${CANALTOOL} ${arguments}
                  INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                  TIMEOUT 60)
  if(NOT rc STREQUAL expected_rc)
    string(APPEND problems "\n  canaltool ${arguments}: exit ${rc}, not ${expected_rc}")
  endif()
  if(NOT "${out}${err}" MATCHES "${expected_text}")
    string(APPEND problems "\n  canaltool ${arguments} did not print '${expected_text}':\n${out}${err}")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
