# check_printed_commands.cmake - the commands gauge-host prints for its user
# run as printed, pasted into a POSIX shell (sh -c): a validator fuzz
# finding's repeat line gives the same finding again, and its scenario line
# replays the fault; and a run's "accept it" line writes the golden it names.
# The plug-in is a copy named with a space, in a folder of its own, named
# there by its bare file name. For the Windows build the
# program is gauge-host.exe started by the Wine runner (EMULATOR), and what
# it prints must start with the runner too.
#
#   cmake -DHOST=<gauge-host> [-DEMULATOR=<wine runner>] -DPLUGIN=<broken_out_of_bounds library>
#         -DPANEL=<the demo panel> -DWORK=<dir> -P check_printed_commands.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var HOST PLUGIN PANEL WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_printed_commands.cmake: -D${var}=... is required")
  endif()
endforeach()
find_program(SH sh REQUIRED)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
get_filename_component(suffix "${PLUGIN}" LAST_EXT)
set(plugin "my gauge${suffix}")
file(COPY_FILE "${PLUGIN}" "${WORK}/${plugin}")

execute_process(COMMAND ${EMULATOR} "${HOST}" validate "${plugin}" --only fuzz --seed 5 --frames 40 --out found
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 1 OR NOT out MATCHES "\n +repeat: ([^\n]*)\n" )
  message(FATAL_ERROR "validate of a plug-in that writes out of bounds: exit ${status}, no repeat line:\n${out}")
endif()
set(repeat "${CMAKE_MATCH_1}")
if(NOT out MATCHES "\n +scenario: ([^\n]*)\n")
  message(FATAL_ERROR "validate printed no scenario line:\n${out}")
endif()
set(scenario "${CMAKE_MATCH_1}")
if(NOT out MATCHES "(FAIL[^\n]*fuzz[^\n]*|fuzz[^\n]*FAIL[^\n]*)\n")
  message(FATAL_ERROR "validate printed no failing fuzz line:\n${out}")
endif()
set(finding "${CMAKE_MATCH_1}")
string(REGEX REPLACE " +[(]?[0-9.]+ ?s[)]?$" "" finding "${finding}") # not its time
if(EMULATOR)
  # The runner says where it is; the line starts with it, and with no Windows path of the program.
  set(runner "${EMULATOR}")
  cmake_path(NORMAL_PATH runner)
  string(FIND "${repeat}" "${runner} /" at)
  string(FIND "${repeat}" "'${runner}' /" quoted_at)
  if(NOT at EQUAL 0 AND NOT quoted_at EQUAL 0)
    message(FATAL_ERROR "the repeat line does not start with the Wine runner ${runner}: ${repeat}")
  endif()
endif()

foreach(kind repeat scenario)
  execute_process(COMMAND "${SH}" -c "${${kind}}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE again ERROR_VARIABLE again)
  # validate says 1 for what it found; the replayed scenario stops at the
  # stray write itself (its surface sits before a guard page), which is 3.
  if(kind STREQUAL "repeat")
    set(expected_status 1)
  else()
    set(expected_status 3)
  endif()
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "the ${kind} line, run as printed, exited ${status}:\n  ${${kind}}\n${again}")
  endif()
  if(kind STREQUAL "repeat")
    string(FIND "${again}" "${finding}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the repeat line, run as printed, did not find \"${finding}\" again:\n  ${repeat}\n${again}")
    endif()
  elseif(NOT again MATCHES "wrote past the end of its surface")
    message(FATAL_ERROR "the scenario line, run as printed, did not replay the fault:\n  ${scenario}\n${again}")
  endif()
  message(STATUS "${kind} line runs as printed: ${${kind}}")
endforeach()

# A golden that is missing, in a mode that does not write it: the run fails
# and prints the command that accepts just that one.
file(COPY_FILE "${PANEL}" "${WORK}/panel.txt")
file(WRITE "${WORK}/scenario.json"
     "{\"panel\": \"panel.txt\", \"frames\": 1, \"expect\": [{\"frame\": 1, \"image\": \"golden/first frame.png\"}]}")
execute_process(COMMAND ${EMULATOR} "${HOST}" run scenario.json --out out --quiet --update-goldens=changed
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0 OR NOT out MATCHES "\n +accept it: ([^\n]*)\n")
  message(FATAL_ERROR "a run with its golden missing: exit ${status}, no accept line:\n${out}")
endif()
set(accept "${CMAKE_MATCH_1}")
if(EXISTS "${WORK}/golden/first frame.png")
  message(FATAL_ERROR "the run wrote the golden it only suggests writing")
endif()
execute_process(COMMAND "${SH}" -c "${accept}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                OUTPUT_VARIABLE again ERROR_VARIABLE again)
if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/golden/first frame.png")
  message(FATAL_ERROR "the accept line, run as printed, exited ${status} or wrote no golden:\n  ${accept}\n${again}")
endif()
message(STATUS "accept line runs as printed: ${accept}")
