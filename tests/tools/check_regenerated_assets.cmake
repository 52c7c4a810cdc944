# Regenerates every asset into WORK with the makers and compares each file with
# the committed one in ASSETS. Run by CTest as tools_regenerate_assets:
#   cmake -DMKFONT=.. -DMKPANEL=.. -DMKSOUND=.. -DASSETS=<src>/assets -DWORK=<dir> -P check_regenerated_assets.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}): ${errors}")
  endif()
endfunction()

run("${MKFONT}" --out "${WORK}/FTASCI10.RAW")
run("${MKPANEL}" --font "${WORK}/FTASCI10.RAW" --out-dir "${WORK}")
run("${MKSOUND}" --out-dir "${WORK}")

# A maker that cannot read its input fails and says which file and why.
execute_process(COMMAND "${MKPANEL}" --font "${WORK}/absent.RAW" --out-dir "${WORK}"
                RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
if(result EQUAL 0 OR NOT errors MATCHES "absent.RAW: cannot open")
  message(FATAL_ERROR "mkpanel with a missing font: exit ${result}, said: ${errors}")
endif()

set(drifted "")
foreach(name FTASCI10.RAW ab_panel_l.pbg at_panel_l.pbg switchup.wav switchdn.wav)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/${name}" "${ASSETS}/${name}"
                  RESULT_VARIABLE different)
  if(NOT different EQUAL 0)
    list(APPEND drifted "${name}")
  endif()
endforeach()
file(GLOB leftovers "${WORK}/*.tmp-*")
if(leftovers)
  message(FATAL_ERROR "the makers left temporary files: ${leftovers}")
endif()
if(drifted)
  message(FATAL_ERROR "assets/ differs from what the tools make now: ${drifted}. "
                      "Rebuild with --target regenerate_assets and commit assets/.")
endif()
message(STATUS "all five assets match the makers' output")
