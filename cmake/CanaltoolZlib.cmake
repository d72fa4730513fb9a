# canaltool reads deflated BLF containers with zlib where the build has it (not the Windows
# build); the tool, its unit tests and its fuzz targets link it the same way.
find_package(ZLIB QUIET)
function(canaltool_use_zlib target)
  if(ZLIB_FOUND)
    target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
    target_compile_definitions(${target} PRIVATE CANALTOOL_HAVE_ZLIB)
  endif()
endfunction()
