# canaltool's capture and log formats as the builds outside the tool take them: the unit
# tests, the fuzz target, and the clang UBSan run of the fuzz build. Paths are relative to
# tools/canaltool.
set(CANALTOOL_FORMAT_SOURCES
    formats/asc_log.cpp formats/blf_log.cpp formats/candump_log.cpp formats/capture_reader.cpp
    formats/captured_can_frame.cpp formats/dump_format.cpp formats/format_table.cpp
    formats/frame_output.cpp formats/frame_printer.cpp formats/local_time.cpp formats/pcap.cpp
    formats/pcapng.cpp common/frame_syntax.cpp common/interrupt_flag.cpp)

# Deflated BLF containers are read with zlib where the build has it (not the Windows build).
find_package(ZLIB QUIET)
function(canaltool_use_zlib target)
  if(ZLIB_FOUND)
    target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
    target_compile_definitions(${target} PRIVATE CANALTOOL_HAVE_ZLIB)
  endif()
endfunction()
