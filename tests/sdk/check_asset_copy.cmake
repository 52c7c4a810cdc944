# check_asset_copy.cmake - a gauge project's artwork reaches its build tree
# with `cmake --build` alone: a changed asset is copied again, a new one is
# copied, and a build with nothing changed copies nothing.
#
#   cmake -DSDK_SOURCE=<repo> -DWORK=<scratch dir> -P check_asset_copy.cmake
#
# The project is a stand-in for a scaffolded one: gauge_add_assets on a
# custom target, so that no compiler is needed and the test is the same for
# every preset.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake")
foreach(var SDK_SOURCE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_asset_copy.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
set(project "${WORK}/project")
set(build "${WORK}/build")
file(MAKE_DIRECTORY "${project}/assets/sounds")
file(WRITE "${project}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(asset_copy LANGUAGES NONE)\n"
  "include(\"${SDK_SOURCE}/cmake/GaugePlugin.cmake\")\n"
  "add_custom_target(gauge ALL)\n"
  "gauge_add_assets(gauge DIRECTORY assets)\n")
file(WRITE "${project}/assets/panel.pbg" "first panel")
file(WRITE "${project}/assets/sounds/click.wav" "first click")


# The build tree's copy of each asset holds what its source holds.
function(expect_copies)
  foreach(file IN LISTS ARGN)
    set(copy "${build}/assets/${file}")
    if(NOT EXISTS "${copy}")
      message(FATAL_ERROR "${file} was not copied to ${build}/assets")
    endif()
    file(READ "${project}/assets/${file}" want)
    file(READ "${copy}" got)
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "${build}/assets/${file} holds \"${got}\", its source \"${want}\"")
    endif()
  endforeach()
endfunction()

# The copy made an old file, so that the source edited after it is newer
# however coarse the file system's clock.
function(age file)
  execute_process(COMMAND touch -d "2001-01-01 00:00:00" "${build}/assets/${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot set the time of ${build}/assets/${file}")
  endif()
endfunction()

run_checked("configure" "${CMAKE_COMMAND}" -S "${project}" -B "${build}" -G Ninja)
run_checked("first build" "${CMAKE_COMMAND}" --build "${build}")
expect_copies(panel.pbg sounds/click.wav)

age(panel.pbg)
age(sounds/click.wav)
file(WRITE "${project}/assets/panel.pbg" "second panel, longer")
run_checked("build after an asset changed" "${CMAKE_COMMAND}" --build "${build}")
expect_copies(panel.pbg)
if(NOT run_output MATCHES "Copying asset panel.pbg" OR run_output MATCHES "Copying asset sounds/click.wav")
  message(FATAL_ERROR "a build after panel.pbg changed should copy it and nothing else:\n${run_output}")
endif()

file(WRITE "${project}/assets/sounds/new.wav" "a new sound")
run_checked("build after an asset was added" "${CMAKE_COMMAND}" --build "${build}")
expect_copies(panel.pbg sounds/click.wav sounds/new.wav)

run_checked("build with nothing changed" "${CMAKE_COMMAND}" --build "${build}")
if(run_output MATCHES "Copying asset")
  message(FATAL_ERROR "a build with nothing changed copied assets again:\n${run_output}")
endif()
message(STATUS "assets reach the build tree with cmake --build alone")
