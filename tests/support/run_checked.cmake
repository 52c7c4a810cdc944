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
