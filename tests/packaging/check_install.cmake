# Installs the build into a fresh prefix and builds a C client against each installed library,
# through find_package(canalusb) and through pkg-config, then runs the clients: on the
# simulated driver frames cross between two adapters, the native one answers its constants.
# Linux and other ELF platforms only (run paths, LD_LIBRARY_PATH).
#
# Inputs (-D): BUILD_DIR, WORK_DIR, SOURCE_DIR (this folder), VERSION, CONFIG, C_COMPILER,
# LIBDIR, PKG_CONFIG, HAVE_CANALTOOL, SANITIZE.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The simulated drivers of every client see the two default adapters on an in-process bus.
set(ENV{CANALUSB_SIM} "SIM00001:1,SIM00002:2")
unset(ENV{CANALUSB_SIM_BUS})

set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# What an installation must contain.
set(tool bin/canaltool)
set(expected include/canalusb/canal.h include/canalusb/canalusb_clock.h include/canalusb/canalusb_log.h
             include/canalusb/version.h
             ${LIBDIR}/libcanalusb.so ${LIBDIR}/libcanalusb.so.${VERSION}
             ${LIBDIR}/libcanalusb-sim.so ${LIBDIR}/libcanalusb-sim.so.${VERSION}
             ${LIBDIR}/cmake/canalusb/canalusbConfig.cmake
             ${LIBDIR}/cmake/canalusb/canalusbConfigVersion.cmake
             ${LIBDIR}/cmake/canalusb/canalusbTargets.cmake
             ${LIBDIR}/pkgconfig/canalusb.pc ${LIBDIR}/pkgconfig/canalusb-sim.pc)
if(HAVE_CANALTOOL)
  list(APPEND expected ${tool})
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installation lacks ${file}")
  endif()
endforeach()
message(STATUS "installed files: ok")

if(HAVE_CANALTOOL)
  # This checks that the installed tool runs on the installed driver; canaltool's own tests
  # check it for leaks (a driver it unloads leaves its process-wide state unreachable).
  run("the installed canaltool on the installed simulated driver"
      ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      ${prefix}/${tool} --driver ${prefix}/${LIBDIR}/libcanalusb-sim.so info)
endif()

# Clients of a sanitized build carry the same runtime, or the drivers cannot be loaded.
set(sanitize_flags)
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
endif()
list(JOIN sanitize_flags " " sanitize_string)

# 1. find_package(canalusb)
set(consumer_build ${WORK_DIR}/find-package)
run("configure the find_package client"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${consumer_build}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    "-DCMAKE_C_FLAGS=${sanitize_string}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_string}"
    -DEXPECTED_VERSION=${VERSION} -DEXPECTED_PREFIX=${prefix})
run("build the find_package client" ${CMAKE_COMMAND} --build ${consumer_build} ${config_args})
foreach(variant IN ITEMS canalusb canalusb-sim)
  # Single-config generators put it at the top, multi-config ones in a folder per config.
  file(GLOB_RECURSE exe ${consumer_build}/roundtrip_${variant})
  if(NOT exe)
    message(FATAL_ERROR "the find_package client roundtrip_${variant} was not built")
  endif()
  list(GET exe 0 exe)
  set(mode)
  if(variant STREQUAL "canalusb-sim")
    set(mode sim)
  endif()
  # The imported targets' locations alone (the build's run path) find the installed drivers.
  run("run the find_package client on ${variant}" ${exe} ${VERSION} ${mode})
endforeach()

# 2. pkg-config, isolated from the system's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
foreach(variant IN ITEMS canalusb canalusb-sim)
  run("pkg-config --modversion ${variant}" ${PKG_CONFIG} --modversion ${variant})
  string(STRIP "${run_output}" modversion)
  if(NOT modversion STREQUAL VERSION)
    message(FATAL_ERROR "${variant}.pc says version ${modversion}, expected ${VERSION}")
  endif()
  run("pkg-config --cflags --libs ${variant}" ${PKG_CONFIG} --cflags --libs ${variant})
  separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
  set(exe ${WORK_DIR}/pkg-config-${variant})
  run("build the pkg-config client for ${variant}"
      ${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${sanitize_flags}
      ${SOURCE_DIR}/consumer/canal_roundtrip.c ${pc_flags} -o ${exe})
  set(mode)
  if(variant STREQUAL "canalusb-sim")
    set(mode sim)
  endif()
  run("run the pkg-config client on ${variant}"
      ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${exe} ${VERSION} ${mode})
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
