# Packages made with CPack from the install rules: Debian packages on Linux, one per install
# component, and (cross-built for Windows) an NSIS installer and a zip. `cpack` in the build
# directory makes them; every version comes from the project version.
set(CPACK_PACKAGE_NAME canalusb)
set(CPACK_PACKAGE_VENDOR "canalusb developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CANAL driver library for a USB-to-CAN adapter")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(NOT WIN32)
  # Component name = Debian package name; packaging/linux_files.cmake installs each
  # package's copyright and changelog under its name.
  set(CANALUSB_DEB_PACKAGES runtime=libcanalusb${PROJECT_VERSION_MAJOR}
                            development=libcanalusb-dev tool=canaltool python=python3-can-canal)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development tool python)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CANALUSB_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: from the binaries (dpkg-shlibdeps), plus the exact version of our own packages.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOL_DEPENDS runtime) # it loads the drivers at run time
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  foreach(entry IN LISTS CANALUSB_DEB_PACKAGES)
    string(REPLACE "=" ";" entry ${entry})
    list(GET entry 0 component)
    list(GET entry 1 package)
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  endforeach()

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "shared libraries of the canalusb CANAL drivers\n"
      "libcanalusb.so.1 drives the USB-to-CAN adapter through libusb-1.0;\n"
      "libcanalusb-sim.so.1 offers the same interface over simulated adapters.\n"
      "A udev rule lets the logged-in user and the group ${CANALUSB_UDEV_GROUP}\n"
      "open the adapters.")
  # An shlibs file for packages linking the libraries. The ldconfig trigger refreshes the
  # loader's cache; our own postinst and postrm take the place of CPack's, which would call
  # ldconfig directly.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
      "CANAL driver library for a USB-to-CAN adapter (development files)\n"
      "The CANAL header, the link libraries, the pkg-config files canalusb and\n"
      "canalusb-sim and the CMake package canalusb.")

  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
      "command-line client of CANAL driver libraries\n"
      "canaltool lists, dumps, sends and generates CAN frames through any CANAL\n"
      "driver; by default it runs on the simulated driver of libcanalusb.")

  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-can (>= 4.0)")
  string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
      "python-can interface over CANAL driver libraries\n"
      "The interface 'canal' of python-can: a CAN bus on one channel of a\n"
      "CANAL driver library such as libcanalusb.")
else()
  # A Windows installer (NSIS, cross-built with makensis) and a zip of the same files.
  set(CPACK_GENERATOR NSIS ZIP)
  set(CPACK_COMPONENTS_ALL runtime development tool)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY canalusb)
  set(CPACK_NSIS_PACKAGE_NAME "canalusb ${PROJECT_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "canalusb ${PROJECT_VERSION}")
  # A 64-bit installer, which a 64-bit-only Wine runs too.
  # (CPack 3.25 has no setting for the target; its script takes the compressor line as is.)
  set(CPACK_NSIS_COMPRESSOR "lzma\n  Target amd64-unicode")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_MODIFY_PATH ON) # asks whether to add bin\ (canaltool) to PATH
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME
    "Drivers (canalusb.dll, canalusb-sim.dll) and the adapter listing (canalusb-list.dll)")
  set(CPACK_COMPONENT_RUNTIME_REQUIRED ON)
  set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "Header and import libraries")
  set(CPACK_COMPONENT_TOOL_DISPLAY_NAME "canaltool")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_SYSTEM_NAME win64)
  # When Wireshark is installed (its App Paths entry names Wireshark.exe), the installer offers
  # to put canaltool into Wireshark's extcap folder: a batch file there runs the installed
  # canaltool.exe, which finds the drivers beside itself. A silent install does not. The
  # uninstaller removes the file it recorded. (The quotes of the batch file are written as
  # bytes: a quote in these commands does not survive CPack's quoting.)
  set(wireshark_key "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Wireshark.exe")
  set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
    ReadRegStr $0 HKLM '${wireshark_key}' ''
    StrCpy $1 $0 -14
    IfFileExists '$1\\extcap\\*.*' 0 canalusb_extcap_done
    MessageBox MB_YESNO|MB_ICONQUESTION 'Wireshark is installed in $1.$\\r$\\nPut canaltool into its extcap folder, so that Wireshark lists the adapters as capture interfaces?' /SD IDNO IDNO canalusb_extcap_done
    FileOpen $2 '$1\\extcap\\canaltool.bat' w
    FileWrite $2 '@'
    FileWriteByte $2 34
    FileWrite $2 '$INSTDIR\\bin\\canaltool.exe'
    FileWriteByte $2 34
    FileWrite $2 ' %*$\\r$\\n'
    FileClose $2
    WriteRegStr HKLM 'Software\\canalusb' 'ExtcapLink' '$1\\extcap\\canaltool.bat'
    canalusb_extcap_done:")
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
    ReadRegStr $0 HKLM 'Software\\canalusb' 'ExtcapLink'
    StrCmp $0 '' +2
    Delete $0
    DeleteRegKey HKLM 'Software\\canalusb'")
  # The installer records its folder under the vendor's key; once the uninstaller has removed
  # that entry (after the icons), the vendor's key goes too when nothing else is in it.
  set(CPACK_NSIS_DELETE_ICONS_EXTRA "
    DeleteRegKey /ifempty SHCTX 'Software\\${CPACK_PACKAGE_VENDOR}'")
endif()

include(CPack)
