# check_plugin_exports.cmake - every plug-in in a build shows the host exactly
# the five entry points, undecorated, and (as a DLL) imports only the system
# libraries every Windows installation has.
#
#   cmake -DPLUGIN_DIR=<dir> -DSUFFIX=.dll|.so -DFORMAT=pe|elf -DTOOL=<objdump|nm>
#         -DREQUIRED=name,name,... -P check_plugin_exports.cmake
#
# FORMAT pe reads `objdump -p` (export name table and "DLL Name:" lines);
# FORMAT elf reads `nm -D --defined-only` (every defined dynamic symbol).
# REQUIRED names plug-ins that must be present; every other file with SUFFIX
# in PLUGIN_DIR is checked too. Fails with one line per fault.

cmake_minimum_required(VERSION 3.25)

set(exports DLLGetReferenceNumber DLLGetSDKVersion DLLInit DLLInitPrivate DLLKill)
set(allowed_imports KERNEL32.dll msvcrt.dll)
set(faults "")

string(REPLACE "," ";" required "${REQUIRED}")
foreach(name IN LISTS required)
  if(NOT EXISTS "${PLUGIN_DIR}/${name}${SUFFIX}")
    list(APPEND faults "${name}${SUFFIX}: not built in ${PLUGIN_DIR}")
  endif()
endforeach()

file(GLOB plugins "${PLUGIN_DIR}/*${SUFFIX}")
if(NOT plugins)
  list(APPEND faults "no plug-in (*${SUFFIX}) in ${PLUGIN_DIR}")
endif()

foreach(plugin IN LISTS plugins)
  get_filename_component(file "${plugin}" NAME)
  if(FORMAT STREQUAL "pe")
    execute_process(COMMAND "${TOOL}" -p "${plugin}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  else()
    execute_process(COMMAND "${TOOL}" -D --defined-only "${plugin}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  endif()
  if(failed)
    list(APPEND faults "${file}: ${TOOL} failed (${failed})")
    continue()
  endif()
  string(REPLACE ";" "\\;" dump "${dump}")
  string(REPLACE "\n" ";" lines "${dump}")

  set(found "")
  set(imports "")
  set(in_names FALSE)
  foreach(line IN LISTS lines)
    if(FORMAT STREQUAL "pe")
      if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
        set(in_names TRUE)
      elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
        list(APPEND found "${CMAKE_MATCH_1}")
      elseif(in_names)
        set(in_names FALSE)
      endif()
      if(line MATCHES "DLL Name: (.+)$")
        list(APPEND imports "${CMAKE_MATCH_1}")
      endif()
    elseif(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
      list(APPEND found "${CMAKE_MATCH_2}")
      if(NOT CMAKE_MATCH_1 STREQUAL "T" AND CMAKE_MATCH_2 IN_LIST exports)
        list(APPEND faults "${file}: exports ${CMAKE_MATCH_2}, which is not a function (nm type ${CMAKE_MATCH_1})")
      endif()
    endif()
  endforeach()

  list(SORT found)
  if(NOT found STREQUAL exports)
    list(LENGTH found count)
    list(SUBLIST found 0 8 shown)
    string(REPLACE ";" " " shown "${shown}")
    list(APPEND faults "${file}: exports ${count} names (${shown} ...), expected exactly the five DLL entry points")
  endif()
  if(FORMAT STREQUAL "pe")
    if(NOT imports)
      list(APPEND faults "${file}: no import found in the objdump output")
    endif()
    foreach(import IN LISTS imports)
      if(NOT import IN_LIST allowed_imports)
        list(APPEND faults "${file}: imports ${import} (only KERNEL32.dll and msvcrt.dll are allowed)")
      endif()
    endforeach()
  endif()
  message(STATUS "${file}: exports ${found}; imports ${imports}")
endforeach()

if(faults)
  string(REPLACE ";" "\n" text "${faults}")
  message(FATAL_ERROR "${text}")
endif()
