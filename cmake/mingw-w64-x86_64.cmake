# Cross build for 64-bit Windows with mingw-w64. The -posix compilers are the ones whose
# libstdc++ has std::thread, std::mutex and std::condition_variable (winpthreads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CANALUSB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CANALUSB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CANALUSB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CANALUSB_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CANALUSB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything is linked statically so no MinGW runtime DLL (libstdc++, libgcc, winpthread)
# has to travel with the binaries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# add_test runs the Windows executables under Wine.
find_program(CANALUSB_WINE wine)
if(CANALUSB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CANALUSB_WINE})
endif()
