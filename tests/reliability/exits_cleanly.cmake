cmake_minimum_required(VERSION 3.25)
# Runs a program again and again; every run must end with exit status 0.
#   cmake -DRUNS=N "-DCOMMAND=program;args" ["-DENVIRONMENT=VAR=value;..."] [-DFRESH_TMPDIR=ON]
#         -P this
# With FRESH_TMPDIR, each run gets a new empty TMPDIR, removed afterwards, so that what a run
# leaves behind there (it ends without cleaning up) goes with it. It is made in the system's
# temporary directory: paths of sockets made in it must stay short.
if(NOT RUNS OR NOT COMMAND)
  message(FATAL_ERROR "RUNS and COMMAND are required")
endif()
set(tmp_base /tmp)
if(DEFINED ENV{TMPDIR})
  set(tmp_base $ENV{TMPDIR})
endif()
foreach(run RANGE 1 ${RUNS})
  set(environment ${ENVIRONMENT})
  if(FRESH_TMPDIR)
    string(RANDOM LENGTH 10 suffix)
    set(tmp ${tmp_base}/canalusb-run-${suffix})
    file(MAKE_DIRECTORY ${tmp})
    list(APPEND environment TMPDIR=${tmp})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${COMMAND}
                  INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                  TIMEOUT 60)
  if(FRESH_TMPDIR)
    file(REMOVE_RECURSE ${tmp})
  endif()
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "run ${run} of ${RUNS} ended with \"${rc}\":\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "${RUNS} runs, each ended with status 0")
