# make_assets.cmake - makes the five standard and sample assets with the
# tools an author has too, the way an author would:
#   FTASCI10.RAW              gauge-font with its defaults
#   ab_panel_l.pbg, at_panel_l.pbg   mkpanel draws the frames as PNG, gauge-pbg makes each bitmap
#   switchup.wav, switchdn.wav       mksound
#
#   cmake -DGAUGE_FONT=.. -DMKPANEL=.. -DGAUGE_PBG=.. -DMKSOUND=.. -DOUT=<dir> -DWORK=<scratch dir>
#         -P make_assets.cmake
# Used by the regenerate_assets target (OUT = assets/) and by the test that
# checks the committed assets are what the tools make.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}" "${OUT}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${result}): ${errors}")
  endif()
endfunction()

run("${GAUGE_FONT}" --out "${OUT}/FTASCI10.RAW")
run("${MKPANEL}" --font "${OUT}/FTASCI10.RAW" --out-dir "${WORK}")
foreach(face ab_panel_l at_panel_l)
  run("${GAUGE_PBG}" make --out "${OUT}/${face}.pbg" "${WORK}/${face}.0.png" "${WORK}/${face}.1.png")
endforeach()
run("${MKSOUND}" --out-dir "${OUT}")
