# check_gauge_new_help.cmake - gauge-new --help prints the script's whole usage
# header (every comment line from the synopsis on) and it ends on a whole sentence.
#
#   cmake -DGAUGE_NEW=<src>/tools/gauge-new -P check_gauge_new_help.cmake
execute_process(COMMAND sh "${GAUGE_NEW}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "gauge-new --help: exit ${status}, stderr: ${err}")
endif()

# The header: the comment lines after the first three (name and summary), up to the first code line.
file(STRINGS "${GAUGE_NEW}" lines)
set(expected "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(number LESS 4)
    continue()
  endif()
  if(NOT line MATCHES "^#")
    break()
  endif()
  string(REGEX REPLACE "^# ?" "" line "${line}")
  string(APPEND expected "${line}\n")
endforeach()
if(NOT help STREQUAL expected)
  message(FATAL_ERROR "gauge-new --help printed:\n${help}\nbut its header says:\n${expected}")
endif()
string(STRIP "${help}" stripped)
if(NOT stripped MATCHES "\\.$" OR NOT help MATCHES "SDK_PREFIX")
  message(FATAL_ERROR "gauge-new --help stops mid-sentence:\n${help}")
endif()
message(STATUS "gauge-new --help prints its whole usage")
