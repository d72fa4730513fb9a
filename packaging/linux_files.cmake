# What a Linux installation holds besides the libraries: the udev rule that lets users open
# the adapters, the python-can plugin, and each Debian package's copyright and changelog.
set(CANALUSB_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
    "Where the python-can plugin is installed, under the prefix (Debian's python3 by default)")

# 1209:0001 is the test id the documentation and the emulated adapters use; the rest are the
# ids built into the driver.
set(udev_ids "1209:0001")
string(REPLACE "," ";" builtin_ids "${CANALUSB_USB_IDS}")
list(APPEND udev_ids ${builtin_ids})
set(CANALUSB_UDEV_LINES "")
set(seen_ids)
foreach(id IN LISTS udev_ids)
  string(STRIP "${id}" id)
  string(TOLOWER "${id}" id)
  if(NOT id MATCHES "^([0-9a-f]?[0-9a-f]?[0-9a-f]?[0-9a-f]):([0-9a-f]?[0-9a-f]?[0-9a-f]?[0-9a-f])$")
    continue() # the driver skips a malformed entry too
  endif()
  set(vid 000${CMAKE_MATCH_1})
  set(pid 000${CMAKE_MATCH_2})
  string(LENGTH ${vid} vlen)
  string(LENGTH ${pid} plen)
  math(EXPR vstart "${vlen} - 4")
  math(EXPR pstart "${plen} - 4")
  string(SUBSTRING ${vid} ${vstart} 4 vid)
  string(SUBSTRING ${pid} ${pstart} 4 pid)
  if("${vid}:${pid}" IN_LIST seen_ids)
    continue()
  endif()
  list(APPEND seen_ids "${vid}:${pid}")
  string(APPEND CANALUSB_UDEV_LINES
         "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"${vid}\", "
         "ATTR{idProduct}==\"${pid}\", MODE=\"0660\", GROUP=\"${CANALUSB_UDEV_GROUP}\", "
         "TAG+=\"uaccess\"\n")
endforeach()
string(STRIP "${CANALUSB_UDEV_LINES}" CANALUSB_UDEV_LINES)
# Before 73-seat-late.rules, which turns the uaccess tag into an access list.
configure_file(udev/canalusb.rules.in ${CMAKE_CURRENT_BINARY_DIR}/70-canalusb.rules @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/70-canalusb.rules DESTINATION lib/udev/rules.d
        COMPONENT runtime)

# The plugin: its modules and the metadata through which python-can finds the "canal"
# interface (the entry point of python/pyproject.toml).
file(GLOB plugin_modules CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/can_canal/*.py)
install(FILES ${plugin_modules} DESTINATION ${CANALUSB_PYTHON_INSTALL_DIR}/can_canal
        COMPONENT python)
set(dist_info ${CMAKE_CURRENT_BINARY_DIR}/python_can_canal-${PROJECT_VERSION}.dist-info)
file(WRITE ${dist_info}/METADATA
     "Metadata-Version: 2.1\nName: python-can-canal\nVersion: ${PROJECT_VERSION}\n"
     "Summary: python-can interface 'canal': a CAN bus over any CANAL driver library\n"
     "Requires-Python: >=3.8\nRequires-Dist: python-can>=4.0\n")
file(WRITE ${dist_info}/entry_points.txt "[can.interface]\ncanal = can_canal:CanalBus\n")
file(WRITE ${dist_info}/top_level.txt "can_canal\n")
file(WRITE ${dist_info}/INSTALLER "dpkg\n")
install(DIRECTORY ${dist_info} DESTINATION ${CANALUSB_PYTHON_INSTALL_DIR} COMPONENT python)

# Every Debian package carries its copyright file and a compressed changelog.
configure_file(debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
find_program(CANALUSB_GZIP gzip)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
if(CANALUSB_GZIP)
  execute_process(COMMAND ${CANALUSB_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/changelog
                  OUTPUT_FILE ${changelog_gz})
else()
  file(ARCHIVE_CREATE OUTPUT ${changelog_gz} PATHS ${CMAKE_CURRENT_BINARY_DIR}/changelog
       FORMAT raw COMPRESSION GZip)
endif()
foreach(entry IN LISTS CANALUSB_DEB_PACKAGES)
  string(REPLACE "=" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  install(FILES debian/copyright ${changelog_gz}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# Lintian overrides, each with its reason.
set(overrides ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)
install(FILES debian/lintian/canaltool DESTINATION ${overrides} COMPONENT tool)

# canaltool in Wireshark's global extcap folder, as a link, so that Wireshark lists the
# adapters as capture interfaces. The folder is the installed Wireshark's own: pkg-config's
# wireshark.pc (libwireshark-dev) names it, else tshark -G folders. Only a folder under the
# prefix can be part of the installation (the /usr of the Debian packages).
if(TARGET canaltool AND NOT DEFINED CANALUSB_WIRESHARK_EXTCAP_DIR)
  find_program(CANALUSB_PKG_CONFIG_PROGRAM pkg-config)
  find_program(CANALUSB_TSHARK tshark)
  set(extcap_dir "")
  if(CANALUSB_PKG_CONFIG_PROGRAM)
    execute_process(COMMAND ${CANALUSB_PKG_CONFIG_PROGRAM} --variable=extcapdir wireshark
                    OUTPUT_VARIABLE extcap_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(extcap_dir STREQUAL "" AND CANALUSB_TSHARK)
    execute_process(COMMAND ${CANALUSB_TSHARK} -G folders OUTPUT_VARIABLE folders ERROR_QUIET)
    # "Extcap path:" (Wireshark 4.0) or "Global Extcap path:" (later), a tab, the folder.
    if(folders MATCHES "(^|\n)(Global )?Extcap path:[ \t]*([^\n]*)")
      string(STRIP "${CMAKE_MATCH_3}" extcap_dir)
    endif()
  endif()
  set(CANALUSB_WIRESHARK_EXTCAP_DIR "${extcap_dir}" CACHE PATH
      "Wireshark's global extcap folder, where canaltool is linked; empty: no link")
endif()
if(TARGET canaltool AND CANALUSB_WIRESHARK_EXTCAP_DIR MATCHES "^${CMAKE_INSTALL_PREFIX}/(.+)$")
  set(extcap_relative ${CMAKE_MATCH_1})
  file(RELATIVE_PATH to_tool /${extcap_relative} /${CMAKE_INSTALL_BINDIR}/canaltool)
  set(extcap_link ${CMAKE_CURRENT_BINARY_DIR}/extcap/canaltool)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/extcap)
  file(CREATE_LINK ${to_tool} ${extcap_link} SYMBOLIC)
  install(FILES ${extcap_link} DESTINATION ${extcap_relative} COMPONENT tool)
  message(STATUS "canaltool is linked into Wireshark's extcap folder ${CANALUSB_WIRESHARK_EXTCAP_DIR}")
elseif(TARGET canaltool)
  message(STATUS "No Wireshark extcap folder under ${CMAKE_INSTALL_PREFIX}: canaltool is not "
                 "linked into one (see docs/canaltool.md to link it by hand)")
endif()
