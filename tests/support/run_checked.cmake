# run_checked.cmake - for the tests written as CMake scripts (cmake -P).
#
#   include("${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake")
#   run_checked("first build" "${CMAKE_COMMAND}" --build "${build}")   # what it printed: ${run_output}
#
# Runs the command; when it fails the script stops there with the command,
# its exit status and everything it printed.
#
#   run_step("native: the demo" DIR "${sdk}" EXPECT "passed, 0 failed" COMMAND "${sdk}/bin/gauge-host")
#
# The same in DIR (default: the caller's ${WORK}), and what it printed must
# match EXPECT; says "<what>: ok (<seconds> s)".
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${ARGN}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(run_step what)
  cmake_parse_arguments(PARSE_ARGV 1 R "" "DIR;EXPECT" "COMMAND")
  if(NOT R_DIR)
    set(R_DIR "${WORK}")
  endif()
  string(TIMESTAMP start "%s")
  execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY "${R_DIR}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(TIMESTAMP end "%s")
  math(EXPR seconds "${end} - ${start}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${R_COMMAND}\nin ${R_DIR}\n${out}")
  endif()
  if(R_EXPECT AND NOT out MATCHES "${R_EXPECT}")
    message(FATAL_ERROR "${what}: the output does not say \"${R_EXPECT}\":\n${out}")
  endif()
  message(STATUS "${what}: ok (${seconds} s)")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The start of a script test of both build trees:
#
#   sdk_script_start(install_scaffold.cmake SDK_SOURCE NATIVE_BUILD WIN32_BUILD WORK)
#
# stops at a -D<var>=... the command line lacks, or at a WORK inside the
# source tree, and ends the script with "SKIPPED:" (CTest's skip expression)
# when there is no built 32-bit Windows tree at WIN32_BUILD. A macro, so that
# its return() ends the calling script.
macro(sdk_script_start script)
  foreach(_var ${ARGN})
    if(NOT DEFINED ${_var})
      message(FATAL_ERROR "${script}: -D${_var}=... is required")
    endif()
  endforeach()
  string(FIND "${WORK}/" "${SDK_SOURCE}/" _inside)
  if(_inside EQUAL 0)
    message(FATAL_ERROR "WORK (${WORK}) must lie outside the source tree ${SDK_SOURCE}")
  endif()
  if(NOT EXISTS "${WIN32_BUILD}/CMakeCache.txt" OR NOT EXISTS "${WIN32_BUILD}/host/app/gauge-host.exe")
    message("SKIPPED: no built 32-bit Windows tree at ${WIN32_BUILD} (build the win32 preset first)")
    return()
  endif()
endmacro()
