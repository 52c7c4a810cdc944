# GaugeScenarioTest.cmake - gauge_add_scenario_test(), a CTest test that runs
# a scenario with gauge-host the way the author would by hand.
#
#   gauge_add_scenario_test(<test name> SCENARIO <file.json> [OUT <dir>] [ARGS <gauge-host arguments>...])
#
# The test runs `gauge-host run <scenario> --out <dir> --quiet` in the top
# build directory, so gauge-host finds the project's plug-ins (<build>/plugins)
# and the SDK's assets without flags. For 32-bit Windows it is the SDK's
# gauge-host.exe, started through the toolchain's Wine runner, with the
# Linux paths it is given seen as drive Z:. GAUGE_HOST_PROGRAM, when set,
# names another gauge-host to use.
include_guard(GLOBAL)

function(gauge_add_scenario_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ST "" "SCENARIO;OUT" "ARGS")
  if(NOT ST_SCENARIO)
    message(FATAL_ERROR "gauge_add_scenario_test(${name}): SCENARIO is required")
  endif()
  get_filename_component(scenario "${ST_SCENARIO}" ABSOLUTE)
  if(NOT ST_OUT)
    set(ST_OUT "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  endif()
  if(GAUGE_HOST_PROGRAM)
    set(program "${GAUGE_HOST_PROGRAM}")
  elseif(TARGET GaugeSdk::gauge-host)
    set(program "$<TARGET_FILE:GaugeSdk::gauge-host>")
  else()
    message(FATAL_ERROR "gauge_add_scenario_test(${name}): no gauge-host for this platform in the SDK; "
                        "set GAUGE_HOST_PROGRAM")
  endif()
  set(root "")
  set(command "${program}")
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set(root "Z:")
    set(command "${CMAKE_CROSSCOMPILING_EMULATOR}" "${program}")
  endif()
  add_test(NAME ${name}
    COMMAND ${command} run "${root}${scenario}" --out "${root}${ST_OUT}" --quiet ${ST_ARGS}
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
endfunction()
