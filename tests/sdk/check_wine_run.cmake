# check_wine_run.cmake - which Wine prefix cmake/wine-run picks, with a stand-in
# `wine` on PATH that prints it: the build tree of the program wherever the
# runner is started (a source tree never gets one), else the build tree of
# the current directory, else the user's cache.
#
#   cmake -DWINE_RUN=<cmake/wine-run> -DWORK=<dir> -P check_wine_run.cmake
file(REMOVE_RECURSE "${WORK}")
set(fake "${WORK}/fake-bin")
file(MAKE_DIRECTORY "${fake}" "${WORK}/home")
file(WRITE "${fake}/wine" "#!/bin/sh\necho \"prefix=$WINEPREFIX\"\n")
file(CHMOD "${fake}/wine" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# Two build trees whose prefixes exist already (so nothing boots), and a source tree without one.
foreach(tree build-a build-b)
  file(WRITE "${WORK}/${tree}/CMakeCache.txt" "")
  file(WRITE "${WORK}/${tree}/wineprefix/system.reg" "")
  file(WRITE "${WORK}/${tree}/tests/prog.exe" "")
endforeach()
file(WRITE "${WORK}/home/.cache/gauge-sdk/wineprefix/system.reg" "")
file(MAKE_DIRECTORY "${WORK}/source/sub")
file(WRITE "${WORK}/loose/prog.exe" "")

set(ENV{PATH} "${fake}:$ENV{PATH}")
set(ENV{HOME} "${WORK}/home")
unset(ENV{WINEPREFIX})
unset(ENV{XDG_CACHE_HOME})
set(faults "")
# "program|current directory|expected prefix"
foreach(case
    "${WORK}/build-a/tests/prog.exe|${WORK}/source|${WORK}/build-a/wineprefix"
    "${WORK}/build-a/tests/prog.exe|${WORK}/build-b|${WORK}/build-a/wineprefix"
    "tests/prog.exe|${WORK}/build-b|${WORK}/build-b/wineprefix"
    "${WORK}/loose/prog.exe|${WORK}/build-b/tests|${WORK}/build-b/wineprefix"
    "${WORK}/loose/prog.exe|${WORK}/source/sub|${WORK}/home/.cache/gauge-sdk/wineprefix")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 program)
  list(GET parts 1 dir)
  list(GET parts 2 expected)
  execute_process(COMMAND "${WINE_RUN}" "${program}" WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "prefix=${expected}")
    list(APPEND faults "wine-run ${program} from ${dir}: exit ${status}, ${out} (expected prefix=${expected})")
  endif()
endforeach()
if(EXISTS "${WORK}/source/wineprefix" OR EXISTS "${WORK}/source/sub/wineprefix")
  list(APPEND faults "wine-run made a prefix in the source tree")
endif()
if(faults)
  string(REPLACE ";" "\n" faults "${faults}")
  message(FATAL_ERROR "${faults}")
endif()
message(STATUS "wine-run picks the program's build tree, then the current one's, then the user's cache")
