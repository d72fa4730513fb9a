cmake_minimum_required(VERSION 3.25)
# Reads a DLL's export and import tables with objdump and fails on any difference from what
# is expected: exactly the names in EXPECTED and then those every driver DLL adds (listed in
# tests/exports/log_exports.txt, or in the file DRIVER_EXPORTS; none when that is set empty),
# at ordinals 1, 2, 3 ... in that order, then those of LATE_EXPORTS (ORDINAL:NAME items, at
# ordinals of their own) when given, no export by ordinal only, and imports from the DLLs in
# ALLOWED_IMPORTS only (no MinGW runtime DLL).
#   cmake -DOBJDUMP=... -DDLL=... -DEXPECTED=a;b;c [-DLATE_EXPORTS=34:d;35:e]
#         -DALLOWED_IMPORTS=x.dll;y.dll -P this
foreach(var OBJDUMP DLL EXPECTED ALLOWED_IMPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED DRIVER_EXPORTS)
  set(DRIVER_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/../exports/log_exports.txt)
endif()
if(DRIVER_EXPORTS) # empty for a DLL that is no driver
  file(STRINGS ${DRIVER_EXPORTS} driver_exports)
  list(APPEND EXPECTED ${driver_exports})
endif()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc})")
endif()
get_filename_component(dll_name ${DLL} NAME)
set(problems "")

# Export table.
if(NOT dump MATCHES "Ordinal Base[ \t]+([0-9]+)")
  message(FATAL_ERROR "${dll_name}: no export table")
endif()
set(base ${CMAKE_MATCH_1})
# The entries of the export address table that hold an address (a gap in the ordinals
# leaves an empty one, which objdump does not list).
string(FIND "${dump}" "Export Address Table -- Ordinal Base" addresses_at)
if(addresses_at LESS 0)
  message(FATAL_ERROR "${dll_name}: export address table not found")
endif()
string(SUBSTRING "${dump}" ${addresses_at} -1 addresses_text)
string(FIND "${addresses_text}" "\n\n" addresses_end)
string(SUBSTRING "${addresses_text}" 0 ${addresses_end} addresses_text)
string(REGEX MATCHALL "Export RVA" address_entries "${addresses_text}")
list(LENGTH address_entries address_count)

string(FIND "${dump}" "[Ordinal/Name Pointer] Table" names_at)
if(names_at LESS 0)
  message(FATAL_ERROR "${dll_name}: export name table not found")
endif()
string(SUBSTRING "${dump}" ${names_at} -1 names_text)
string(FIND "${names_text}" "\n\n" names_end)
string(SUBSTRING "${names_text}" 0 ${names_end} names_text)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${names_text}")

set(actual "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^\\[ *([0-9]+)\\] (.+)$" _ "${entry}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  string(STRIP "${CMAKE_MATCH_2}" name)
  list(APPEND actual "${ordinal}:${name}")
endforeach()
list(SORT actual COMPARE NATURAL)

set(expected "")
set(ordinal 1)
foreach(name IN LISTS EXPECTED)
  list(APPEND expected "${ordinal}:${name}")
  math(EXPR ordinal "${ordinal} + 1")
endforeach()
list(APPEND expected ${LATE_EXPORTS})

foreach(item IN LISTS expected)
  if(NOT item IN_LIST actual)
    string(APPEND problems "\n  missing or at another ordinal: ${item}")
  endif()
endforeach()
foreach(item IN LISTS actual)
  if(NOT item IN_LIST expected)
    string(APPEND problems "\n  unexpected export: ${item}")
  endif()
endforeach()
list(LENGTH expected expected_count)
if(NOT address_count EQUAL expected_count)
  string(APPEND problems
         "\n  ${address_count} exported addresses for ${expected_count} names (ordinal-only exports?)")
endif()

# Import table: system DLLs only.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
string(TOLOWER "${ALLOWED_IMPORTS}" allowed)
foreach(entry IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: " "" import "${entry}")
  string(STRIP "${import}" import)
  string(TOLOWER "${import}" import_lower)
  if(NOT import_lower IN_LIST allowed)
    string(APPEND problems "\n  unexpected import: ${import}")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "${dll_name}:${problems}")
endif()
list(LENGTH actual count)
message(STATUS "${dll_name}: ${count} exports at their ordinals as expected; imports ok")
