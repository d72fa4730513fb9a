# The Python 3 that the tests driving python-can use: CANALUSB_PYTHON when set, else the
# python3 on PATH, else Debian's own interpreter (the one the Debian packages serve).
set(CANALUSB_PYTHON "" CACHE FILEPATH "Python 3 for the tests that need python-can")

# Sets out_var to the first of those that imports every module of `imports` (a Python import
# list such as "can, pytest"), or to "" when none does.
function(canalusb_find_python out_var imports)
  set(candidates ${CANALUSB_PYTHON})
  if(NOT CANALUSB_PYTHON)
    find_program(path_python NAMES python3 NO_CACHE)
    set(candidates ${path_python} /usr/bin/python3)
  endif()
  set(${out_var} "" PARENT_SCOPE)
  foreach(candidate IN LISTS candidates)
    if(candidate AND EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import ${imports}"
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(${out_var} ${candidate} PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()
