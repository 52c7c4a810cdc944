# check_artwork_tools.cmake - gauge-pbg and gauge-font as an author runs them:
# what they make, and how they refuse bad input (exit status 1 or 2, one line
# naming the file and the fault, and no output file left behind).
#
#   cmake -DGAUGE_PBG=.. -DGAUGE_FONT=.. -DASSETS=<src>/assets -DFIXTURES=<dir> -DWORK=<dir>
#         -P check_artwork_tools.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(faults "")

include("${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake")

function(expect_success)
  run_checked("the tool" ${ARGN})
  set(tool_output "${run_output}" PARENT_SCOPE)
endfunction()

function(expect_same a b what)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${a}" "${b}" RESULT_VARIABLE different)
  if(NOT different EQUAL 0)
    message(FATAL_ERROR "${what}: ${a} and ${b} differ")
  endif()
endfunction()

# Round trips: a .pbg to frame PNGs and back, and to a strip and back, gives the same bytes.
expect_success("${GAUGE_PBG}" png "${ASSETS}/ab_panel_l.pbg" --out-dir "${WORK}")
expect_success("${GAUGE_PBG}" make --out "${WORK}/frames.pbg" "${WORK}/ab_panel_l.0.png" "${WORK}/ab_panel_l.1.png")
expect_same("${WORK}/frames.pbg" "${ASSETS}/ab_panel_l.pbg" "frames PNG round trip")
# A missing --out-dir is made, parents and all, as mkdir -p would.
expect_success("${GAUGE_PBG}" png "${ASSETS}/ab_panel_l.pbg" --out-dir "${WORK}/new/frames")
expect_same("${WORK}/new/frames/ab_panel_l.1.png" "${WORK}/ab_panel_l.1.png" "frames into a made folder")
expect_success("${GAUGE_PBG}" png "${ASSETS}/at_panel_l.pbg" --strip "${WORK}/strip.png")
expect_success("${GAUGE_PBG}" make --out "${WORK}/strip.pbg" --frames 2 "${WORK}/strip.png")
expect_same("${WORK}/strip.pbg" "${ASSETS}/at_panel_l.pbg" "strip PNG round trip")
# A strip of three one-row frames: 2 x 1 pixels, three frames, 16 + 24 bytes.
expect_success("${GAUGE_PBG}" make --out "${WORK}/three.pbg" --frames 3 "${FIXTURES}/strip_2x3.png")
file(SIZE "${WORK}/three.pbg" size)
if(NOT tool_output MATCHES "2 x 1, 3 frames" OR NOT size EQUAL 40)
  message(FATAL_ERROR "three-frame strip: said '${tool_output}', wrote ${size} bytes")
endif()
# The default gauge-font makes the SDK's own font; a range makes a smaller one.
expect_success("${GAUGE_FONT}" --out "${WORK}/default.RAW")
expect_same("${WORK}/default.RAW" "${ASSETS}/FTASCI10.RAW" "gauge-font with its defaults")
expect_success("${GAUGE_FONT}" --out "${WORK}/digits.RAW" --first 48 --last 57 --size 20)
if(NOT tool_output MATCHES "10 glyphs 48\\.\\.57, 20 px")
  message(FATAL_ERROR "gauge-font digits: said ${tool_output}")
endif()

# Refusals: "arguments separated by ~|status|what the error must say".
set(missing "${WORK}/absent.png")
set(cases
  "make~--out~${WORK}/bad.pbg~${WORK}/ab_panel_l.0.png~${FIXTURES}/strip_2x3.png|1|strip_2x3.png: 2 x 3 pixels, but frame 0"
  "make~--out~${WORK}/bad.pbg~--frames~2~${FIXTURES}/strip_2x3.png|1|strip_2x3.png: 3 rows do not divide into 2 frames"
  "make~--out~${WORK}/bad.pbg~--frames~2~${WORK}/ab_panel_l.0.png~${WORK}/ab_panel_l.1.png|1|--frames takes exactly one strip PNG"
  "make~--out~${WORK}/bad.pbg~${missing}|1|absent.png: "
  "make~--out~${WORK}/bad.pbg~${FIXTURES}/not_a_png.png|1|not_a_png.png: not a PNG picture"
  "make~--out~${WORK}/bad.pbg~${FIXTURES}/translucent.png|1|translucent.png: pixel \\(1, 0\\) is not opaque"
  "make~--out~${WORK}/bad.pbg~${WORK}|1|${WORK}"
  "make~--out~${WORK}/bad.pbg~--frames~65~${FIXTURES}/strip_2x3.png|2|frames"
  "png~${FIXTURES}/not_a_png.png~--out-dir~${WORK}/bad|1|not_a_png.png: "
  "png~${ASSETS}/ab_panel_l.pbg|2|give --out-dir DIR or --strip FILE.png"
  "png~${ASSETS}/ab_panel_l.pbg~--out-dir~${FIXTURES}/strip_2x3.png/bad|1|strip_2x3.png/bad: cannot make the folder")
# Runs each refusal case of one tool; FIXED comes before each case's own arguments.
function(check_refusals tool fixed)
  set(found "${faults}")
  foreach(case IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${case}")
    string(REPLACE "~" ";" parts "${parts}")
    list(GET parts -1 said)
    list(GET parts -2 expected_status)
    list(REMOVE_AT parts -1 -2)
    execute_process(COMMAND "${tool}" ${fixed} ${parts} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL expected_status OR NOT out MATCHES "${said}")
      get_filename_component(tool_name "${tool}" NAME)
      list(APPEND found "${tool_name} ${parts}: exit ${status} (expected ${expected_status}), said: ${out}")
    endif()
  endforeach()
  set(faults "${found}" PARENT_SCOPE)
endfunction()
check_refusals("${GAUGE_PBG}" "" ${cases})
set(font_cases
  "--ttf~${missing}|1|absent.png: "
  "--ttf~${FIXTURES}/not_a_png.png|1|not_a_png.png: cannot open as a font"
  "--first~100~--last~50|2|the range must run upwards"
  "--first~0~--last~255|2|hold 1 to 255 characters"
  "--size~200|2|size")
check_refusals("${GAUGE_FONT}" "--out;${WORK}/bad.RAW" ${font_cases})
file(GLOB leftovers "${WORK}/bad*" "${WORK}/*.tmp-*")
if(leftovers)
  list(APPEND faults "refused runs left files behind: ${leftovers}")
endif()
if(faults)
  string(REPLACE ";" "\n" faults "${faults}")
  message(FATAL_ERROR "${faults}")
endif()
message(STATUS "gauge-pbg and gauge-font make what they should and refuse what they should")
