# Windows DLLs (the drivers and the adapter listing): exports from a .def file (undecorated
# names at fixed ordinals), a version resource, no "lib" prefix, and no MinGW runtime DLL to
# ship beside them.
enable_language(RC)

function(canalusb_windows_dll target def_file)
  if(target MATCHES "-sim$")
    set(CANALUSB_RC_DESCRIPTION "CANAL driver library over simulated adapters")
  elseif(target MATCHES "-list$")
    set(CANALUSB_RC_DESCRIPTION "Adapter listing of the CANAL driver library over WinUSB")
  else()
    set(CANALUSB_RC_DESCRIPTION "CANAL driver library for the USB-CAN adapter over WinUSB")
  endif()
  set(CANALUSB_RC_NAME ${target})
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/api/canalusb.rc.in ${rc_file} @ONLY)
  target_sources(${target} PRIVATE ${def_file} ${rc_file})
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
                      -Wl,--no-undefined)
endfunction()
