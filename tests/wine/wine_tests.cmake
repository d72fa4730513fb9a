# Windows test executables, cross-built with mingw-w64, run under Wine.
#
# Included by tests/CMakeLists.txt instead of the host's GoogleTest when cross-compiling for
# Windows. Provides GoogleTest built for the target, the Wine environment every test runs in,
# the fixture that owns the Wine prefix's server, and a gtest_discover_tests that registers a
# test executable as one CTest test (a cross-built executable cannot be listed at build time).

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "Windows tests need Wine: install the wine64 package (it brings wine)")
endif()

# GoogleTest for the target, from the sources of Debian's googletest package.
set(CANALUSB_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${CANALUSB_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${CANALUSB_GOOGLETEST_SOURCE}: "
                      "install the googletest package")
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${CANALUSB_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# One Wine prefix per build tree. The crash debugger is disabled so that a crash ends the
# process with a failing exit code instead of a random one.
find_program(CANALUSB_WINESERVER wineserver REQUIRED)
set(CANALUSB_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CANALUSB_WINE_ENVIRONMENT "WINEPREFIX=${CANALUSB_WINE_PREFIX}" "WINEDEBUG=-all"
                              "WINEDLLOVERRIDES=winedbg.exe=d")

# Wine's background services inherit the output of the first process that starts them, so
# ctest could wait on them forever. The fixture starts a persistent server and warms the prefix
# up with all output detached, and stops the server when the tests are done. A server left
# running by an interrupted run is reused (wineserver -p then exits 2); the warm-up decides.
add_test(NAME wine.prefix.start
         COMMAND sh -c "mkdir -p \"$WINEPREFIX\" && { \"$0\" -p </dev/null >/dev/null 2>&1; \
\"$1\" cmd /c exit </dev/null >/dev/null 2>&1; }"
                 ${CANALUSB_WINESERVER} ${CMAKE_CROSSCOMPILING_EMULATOR})
add_test(NAME wine.prefix.stop COMMAND sh -c "\"$0\" -k; \"$0\" -w" ${CANALUSB_WINESERVER})
set_tests_properties(wine.prefix.start PROPERTIES FIXTURES_SETUP wine_prefix)
set_tests_properties(wine.prefix.stop PROPERTIES FIXTURES_CLEANUP wine_prefix)
set_tests_properties(wine.prefix.start wine.prefix.stop
                     PROPERTIES ENVIRONMENT "${CANALUSB_WINE_ENVIRONMENT}" LABELS wine)

# Runs the given tests under the fixture in the Wine environment, with the label wine.
# DLL_OVERRIDES adds Wine DLL overrides ("winusb,cfgmgr32=n") to the crash debugger's.
function(canalusb_wine_test_properties)
  cmake_parse_arguments(ARG "" "DLL_OVERRIDES" "" ${ARGN})
  set(environment ${CANALUSB_WINE_ENVIRONMENT})
  if(ARG_DLL_OVERRIDES)
    list(FILTER environment EXCLUDE REGEX "^WINEDLLOVERRIDES=")
    # Wine separates override groups with ";", which a CMake list must escape.
    list(APPEND environment "WINEDLLOVERRIDES=${ARG_DLL_OVERRIDES}\\;winedbg.exe=d")
  endif()
  set_tests_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES FIXTURES_REQUIRED wine_prefix
                                                            ENVIRONMENT "${environment}")
  set_property(TEST ${ARG_UNPARSED_ARGUMENTS} APPEND PROPERTY LABELS wine)
endfunction()

# The GoogleTest module's signature, one CTest test per executable. PROPERTIES are applied
# to that test; EXTRA_ARGS and WORKING_DIRECTORY are honoured; the listing options are moot.
function(gtest_discover_tests target)
  cmake_parse_arguments(ARG "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
                        "WORKING_DIRECTORY;TEST_PREFIX;TEST_SUFFIX;TEST_FILTER;TEST_LIST;DISCOVERY_TIMEOUT;XML_OUTPUT_DIR;DISCOVERY_MODE"
                        "EXTRA_ARGS;PROPERTIES" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(test_name ${ARG_TEST_PREFIX}${target}${ARG_TEST_SUFFIX})
  set(filter)
  if(ARG_TEST_FILTER)
    set(filter "--gtest_filter=${ARG_TEST_FILTER}")
  endif()
  add_test(NAME ${test_name} COMMAND ${target} ${filter} ${ARG_EXTRA_ARGS}
           WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  # Name/value pairs; an empty value (LABELS "") may have been dropped from the list.
  while(ARG_PROPERTIES)
    list(POP_FRONT ARG_PROPERTIES property value)
    set_property(TEST ${test_name} PROPERTY ${property} "${value}")
  endwhile()
  canalusb_wine_test_properties(${test_name})
  if(ARG_TEST_LIST)
    set(${ARG_TEST_LIST} ${test_name} PARENT_SCOPE)
  endif()
endfunction()
