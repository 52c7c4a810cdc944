# check_wine_run.cmake - which Wine prefix and program cmake/wine-run picks,
# with a stand-in `wine` (and `wineserver`) on PATH that prints them: the
# build tree of the program wherever the runner is started (a source tree
# never gets one), else the build tree of the current directory or the
# build/win32 below it or one above it, else the runner's own: an installed
# SDK's prefix, or its source tree's build/win32, or the user's cache. A bare
# program name is that tree's or that SDK's program.
#
#   cmake -DWINE_RUN=<cmake/wine-run> -DWORK=<dir> -P check_wine_run.cmake
file(REMOVE_RECURSE "${WORK}")
set(fake "${WORK}/fake-bin")
file(MAKE_DIRECTORY "${fake}" "${WORK}/home")
file(WRITE "${fake}/wine" "#!/bin/sh\necho \"prefix=$WINEPREFIX program=$1\"\n")
file(WRITE "${fake}/wineserver" "#!/bin/sh\nexit 0\n")
file(CHMOD "${fake}/wine" "${fake}/wineserver" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# Build trees whose prefixes exist already (so nothing boots), and source trees without one.
foreach(tree build-a build-b project/build/win32 checkout/build/win32)
  file(WRITE "${WORK}/${tree}/CMakeCache.txt" "")
  file(WRITE "${WORK}/${tree}/wineprefix/system.reg" "")
  file(WRITE "${WORK}/${tree}/tests/prog.exe" "")
  file(WRITE "${WORK}/${tree}/host/app/gauge-host.exe" "")
endforeach()
file(WRITE "${WORK}/home/.cache/gauge-sdk/wineprefix/system.reg" "")
file(MAKE_DIRECTORY "${WORK}/source/sub" "${WORK}/project/src" "${WORK}/sdk/lib/cmake/GaugeSdk")
file(WRITE "${WORK}/loose/prog.exe" "")
file(WRITE "${WORK}/sdk/bin/gauge-host.exe" "")
file(WRITE "${WORK}/sdk/share/gauge-sdk/wineprefix/system.reg" "")
# The runner as a source tree without a win32 build has it, as one with one
# has it, and as an installed SDK has it.
foreach(copy source/cmake/wine-run checkout/cmake/wine-run sdk/bin/gauge-wine-run)
  get_filename_component(dir "${WORK}/${copy}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${WINE_RUN}" "${WORK}/${copy}")
  file(CHMOD "${WORK}/${copy}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

set(ENV{PATH} "${fake}:$ENV{PATH}")
set(ENV{HOME} "${WORK}/home")
unset(ENV{WINEPREFIX})
unset(ENV{XDG_CACHE_HOME})
set(faults "")
set(source "${WORK}/source/cmake/wine-run")
# "runner|program|current directory|expected prefix|expected program"
foreach(case
    "${source}|${WORK}/build-a/tests/prog.exe|${WORK}/source|${WORK}/build-a/wineprefix|${WORK}/build-a/tests/prog.exe"
    "${source}|${WORK}/build-a/tests/prog.exe|${WORK}/build-b|${WORK}/build-a/wineprefix|${WORK}/build-a/tests/prog.exe"
    "${source}|tests/prog.exe|${WORK}/build-b|${WORK}/build-b/wineprefix|tests/prog.exe"
    "${source}|${WORK}/loose/prog.exe|${WORK}/build-b/tests|${WORK}/build-b/wineprefix|${WORK}/loose/prog.exe"
    "${source}|${WORK}/loose/prog.exe|${WORK}/source/sub|${WORK}/home/.cache/gauge-sdk/wineprefix|${WORK}/loose/prog.exe"
    "${source}|gauge-host.exe|${WORK}/project|${WORK}/project/build/win32/wineprefix|${WORK}/project/build/win32/host/app/gauge-host.exe"
    "${source}|gauge-host.exe|${WORK}/project/src|${WORK}/project/build/win32/wineprefix|${WORK}/project/build/win32/host/app/gauge-host.exe"
    "${WORK}/checkout/cmake/wine-run|${WORK}/loose/prog.exe|${WORK}/source/sub|${WORK}/checkout/build/win32/wineprefix|${WORK}/loose/prog.exe"
    "${WORK}/sdk/bin/gauge-wine-run|gauge-host.exe|${WORK}/source/sub|${WORK}/sdk/share/gauge-sdk/wineprefix|${WORK}/sdk/bin/gauge-host.exe"
    "${WORK}/sdk/bin/gauge-wine-run|gauge-host.exe|${WORK}/project|${WORK}/project/build/win32/wineprefix|${WORK}/project/build/win32/host/app/gauge-host.exe")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 runner)
  list(GET parts 1 program)
  list(GET parts 2 dir)
  list(GET parts 3 expected)
  list(GET parts 4 expected_program)
  execute_process(COMMAND "${runner}" "${program}" WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "prefix=${expected} program=${expected_program}")
    list(APPEND faults "${runner} ${program} from ${dir}: exit ${status}, ${out} "
                       "(expected prefix=${expected} program=${expected_program})")
  endif()
  # The runner says where its prefix is, and makes nothing to say it.
  execute_process(COMMAND "${runner}" --prefix "${program}" WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${expected}")
    list(APPEND faults "${runner} --prefix ${program} from ${dir}: exit ${status}, ${out} (expected ${expected})")
  endif()
endforeach()
if(EXISTS "${WORK}/source/wineprefix" OR EXISTS "${WORK}/source/sub/wineprefix" OR EXISTS "${WORK}/project/wineprefix")
  list(APPEND faults "wine-run made a prefix in a source tree")
endif()
if(faults)
  string(REPLACE ";" "\n" faults "${faults}")
  message(FATAL_ERROR "${faults}")
endif()
message(STATUS "wine-run picks the program's build tree, then the current one's, then its own SDK's or the user's cache")
