# CANALUSB_SANITIZE=address,undefined or thread instruments every target of the build.
if(CANALUSB_SANITIZE)
  set(_flags -fsanitize=${CANALUSB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_flags})
  add_link_options(-fsanitize=${CANALUSB_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis under instrumentation reports uninitialised reads that are not there.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
if(CANALUSB_FUZZ)
  # float-cast-overflow named on its own (GCC's undefined leaves it out; clang's has it), so
  # that this build always catches an out-of-range conversion of a time or a rate.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
