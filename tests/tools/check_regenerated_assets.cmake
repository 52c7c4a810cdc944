# Remakes every asset into WORK with the tools (../../tools/make_assets.cmake)
# and compares each file with the committed one in ASSETS. Run by CTest as
# tools_regenerate_assets:
#   cmake -DGAUGE_FONT=.. -DMKPANEL=.. -DGAUGE_PBG=.. -DMKSOUND=.. -DASSETS=<src>/assets -DWORK=<dir>
#         -P check_regenerated_assets.cmake
execute_process(COMMAND "${CMAKE_COMMAND}" "-DGAUGE_FONT=${GAUGE_FONT}" "-DMKPANEL=${MKPANEL}"
                        "-DGAUGE_PBG=${GAUGE_PBG}" "-DMKSOUND=${MKSOUND}" "-DOUT=${WORK}/out"
                        "-DWORK=${WORK}/artwork" -P "${CMAKE_CURRENT_LIST_DIR}/../../tools/make_assets.cmake"
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "making the assets failed: ${errors}")
endif()

# A maker that cannot read its input fails and says which file and why.
execute_process(COMMAND "${MKPANEL}" --font "${WORK}/absent.RAW" --out-dir "${WORK}"
                RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
if(result EQUAL 0 OR NOT errors MATCHES "absent.RAW: cannot open")
  message(FATAL_ERROR "mkpanel with a missing font: exit ${result}, said: ${errors}")
endif()

set(drifted "")
foreach(name FTASCI10.RAW ab_panel_l.pbg at_panel_l.pbg switchup.wav switchdn.wav)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/out/${name}" "${ASSETS}/${name}"
                  RESULT_VARIABLE different)
  if(NOT different EQUAL 0)
    list(APPEND drifted "${name}")
  endif()
endforeach()
file(GLOB leftovers "${WORK}/out/*.tmp-*" "${WORK}/artwork/*.tmp-*")
if(leftovers)
  message(FATAL_ERROR "the makers left temporary files: ${leftovers}")
endif()
if(drifted)
  message(FATAL_ERROR "assets/ differs from what the tools make now: ${drifted}. "
                      "Rebuild with --target regenerate_assets and commit assets/.")
endif()
message(STATUS "all five assets match the tools' output")
