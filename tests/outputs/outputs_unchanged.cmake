# outputs_unchanged.cmake - runs gauge-host on a set of scenarios and checks
# that the files a run writes for its users (trace.jsonl, summary.json and
# every picture) are the ones recorded in REFERENCE (one file per target: a
# verdict names the plug-in's file, engine_fault.so or .dll): the trace and
# the summary byte for byte, each picture by its pixels. PIXELS
# (outputs_png_pixels) decodes the pictures and writes each again through
# stb's writer, whose bytes follow from the pixels alone, and those files are
# hashed: an encoder may change how a PNG is packed, never what it shows, and
# a file that does not decode fails the test.
# The host's inner workings may change freely; what it writes may not, unless
# the reference is made again on purpose:
#
#   cmake -DHOST=<gauge-host> -DPIXELS=<outputs_png_pixels> -DSOURCE=<source dir> -DWORK=<dir> -DPLUGINS=<dir|dir> -DREFERENCE=<file> \
#         [-DEMULATOR=<wine runner>] [-DWRITE=ON] -P tests/outputs/outputs_unchanged.cmake
#
# WRITE=ON rewrites REFERENCE from this run instead of comparing.
# Each scenario runs from SOURCE with its path relative to it, as the
# summaries record the path they were given.
cmake_minimum_required(VERSION 3.25)
foreach(required HOST PIXELS SOURCE WORK PLUGINS REFERENCE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "outputs_unchanged: -D${required}=... is required")
  endif()
endforeach()

# name | scenario (relative to SOURCE) | expected exit status | environment
set(cases
  "demo|assets/demo/scenario.json|0|"
  "c_gauge|tests/sdk/c_gauge/scenario.json|0|"
  "fault_throw|tests/outputs/fault/scenario.json|3|GAUGE_TEST_FAULT=throw:DrawGauge:3")

set(root "")
set(command "${HOST}")
if(EMULATOR)
  set(root "Z:")
  set(command "${EMULATOR}" "${HOST}")
endif()
set(plugin_args "")
string(REPLACE "|" ";" plugin_dirs "${PLUGINS}")
foreach(dir IN LISTS plugin_dirs)
  list(APPEND plugin_args --plugins "${root}${dir}")
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(lines "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 scenario)
  list(GET fields 2 expected_status)
  list(LENGTH fields count)
  set(environment "")
  if(count GREATER 3)
    list(GET fields 3 environment)
  endif()
  set(out "${WORK}/${name}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${environment} ${command} run "${scenario}" --out "${root}${out}" --quiet ${plugin_args}
    WORKING_DIRECTORY "${SOURCE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "outputs_unchanged: ${name}: gauge-host exited ${status}, not ${expected_status}:\n${output}")
  endif()
  file(GLOB pictures RELATIVE "${out}" "${out}/*.png")
  list(SORT pictures)
  set(pixels "${WORK}/${name}-pixels")
  file(MAKE_DIRECTORY "${pixels}")
  if(pictures)
    set(picture_args "")
    foreach(file IN LISTS pictures)
      list(APPEND picture_args "${root}${out}/${file}")
    endforeach()
    set(pixels_command "${PIXELS}")
    if(EMULATOR)
      set(pixels_command "${EMULATOR}" "${PIXELS}")
    endif()
    execute_process(COMMAND ${pixels_command} "${root}${pixels}" ${picture_args}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "outputs_unchanged: ${name}: a picture does not decode:\n${output}")
    endif()
  endif()
  foreach(file trace.jsonl summary.json ${pictures})
    if(NOT EXISTS "${out}/${file}")
      message(FATAL_ERROR "outputs_unchanged: ${name}: gauge-host wrote no ${file}")
    endif()
    if(file MATCHES "\\.png$")
      file(SHA256 "${pixels}/${file}" hash)
    else()
      file(SHA256 "${out}/${file}" hash)
    endif()
    string(APPEND lines "${hash}  ${name}/${file}\n")
  endforeach()
endforeach()

set(reference "${REFERENCE}")
if(WRITE)
  file(WRITE "${reference}" "${lines}")
  message(STATUS "outputs_unchanged: wrote ${reference}")
  return()
endif()
file(READ "${reference}" expected)
if(NOT lines STREQUAL expected)
  string(REPLACE "\n" ";" got_list "${lines}")
  string(REPLACE "\n" ";" want_list "${expected}")
  foreach(line IN LISTS want_list)
    if(line AND NOT line IN_LIST got_list)
      string(REGEX REPLACE "^[0-9a-f]+  " "" file "${line}")
      message(FATAL_ERROR "outputs_unchanged: ${WORK}/${file} differs from the reference, or is missing "
                          "(compare with a run of the commit that made ${REFERENCE})")
    endif()
  endforeach()
  foreach(line IN LISTS got_list)
    if(line AND NOT line IN_LIST want_list)
      string(REGEX REPLACE "^[0-9a-f]+  " "" file "${line}")
      message(FATAL_ERROR "outputs_unchanged: ${WORK}/${file} is written but not in the reference")
    endif()
  endforeach()
  message(FATAL_ERROR "outputs_unchanged: the outputs differ from the reference in their order")
endif()
