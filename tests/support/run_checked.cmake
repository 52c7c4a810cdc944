# run_checked.cmake - for the tests written as CMake scripts (cmake -P).
#
#   include("${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake")
#   run_checked("first build" "${CMAKE_COMMAND}" --build "${build}")   # what it printed: ${run_output}
#
# Runs the command; when it fails the script stops there with the command,
# its exit status and everything it printed.
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${ARGN}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
