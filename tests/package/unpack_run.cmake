# unpack_run.cmake - the release archives as an author meets them:
#
#  1. packs the native and the 32-bit Windows build trees twice, into two
#     folders, with tools/package-sdk, and finds each pair byte-identical, every
#     entry stamped with SOURCE_DATE_EPOCH and owned by 0:0;
#  2. finds in each archive what an author needs: headers, the static runtime,
#     the CMake package and the toolchain file, gauge-host with its worker,
#     gauge-new, the artwork tools, the standard assets and the docs; and no
#     text in either that names the source, build or packing folders;
#  2b. finds every file both archives hold the same bytes in each, so that the
#     two unpacked into one place make one SDK for both targets;
#  3. unpacks each into a fresh folder far from the build trees, renames it (an
#     unpacked SDK is wherever the author puts it), and from there runs the
#     demo, validate on a sample plug-in and view --frames 5 --screenshot:
#     gauge-host natively, gauge-host.exe under Wine through the archive's
#     own gauge-wine-run. The Windows view runs when that gauge-host.exe has
#     its window; until then the test says it left it out. Last, gauge-pbg of
#     each makes the same panel bitmap of one picture.
#
#   cmake -DSDK_SOURCE=<dir> -DNATIVE_BUILD=<dir> -DWIN32_BUILD=<dir> -DWORK=<dir> -P unpack_run.cmake
#
# WORK is emptied first and must lie outside the source tree. Prints
# "SKIPPED:" (CTest's skip expression) when the Windows build tree is missing.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake")
sdk_script_start(unpack_run.cmake SDK_SOURCE NATIVE_BUILD WIN32_BUILD WORK)
foreach(tree "${NATIVE_BUILD}" "${WIN32_BUILD}")
  string(FIND "${WORK}/" "${tree}/" inside)
  if(inside EQUAL 0)
    message(FATAL_ERROR "WORK (${WORK}) must lie outside ${tree}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# One Wine prefix for every Windows program of the run: the build tree's own.
set(ENV{WINEPREFIX} "${WIN32_BUILD}/wineprefix")


file(READ "${SDK_SOURCE}/CMakeLists.txt" top)
if(NOT top MATCHES "project\\(gauge_sdk VERSION ([0-9.]+)")
  message(FATAL_ERROR "${SDK_SOURCE}/CMakeLists.txt: no project version")
endif()
set(version "${CMAKE_MATCH_1}")
set(linux "gauge-sdk-${version}-linux-x86_64")
set(windows "gauge-sdk-${version}-windows-x86")
set(folder "gauge-sdk-${version}") # the one folder at the top of both

# 1. Twice, from different folders, the same bytes; the time is the one given.
set(ENV{SOURCE_DATE_EPOCH} 1000000000)
foreach(round a b)
  run_step("package, round ${round}" COMMAND "${SDK_SOURCE}/tools/package-sdk" "${SDK_SOURCE}" "${WORK}/dist-${round}"
      --native "${NATIVE_BUILD}" --win32 "${WIN32_BUILD}")
endforeach()
# Stops, saying why, unless files a and b hold the same bytes.
function(require_same a b why)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${a}" "${b}" RESULT_VARIABLE different)
  if(NOT different EQUAL 0)
    message(FATAL_ERROR "${why}")
  endif()
endfunction()
foreach(archive "${linux}.tar.gz" "${windows}.zip")
  require_same("${WORK}/dist-a/${archive}" "${WORK}/dist-b/${archive}" "${archive}: two packings of the same trees differ")
endforeach()
file(GLOB leftovers "${WORK}/dist-a/.*")
if(leftovers)
  message(FATAL_ERROR "package-sdk left its work behind: ${leftovers}")
endif()
message(STATUS "two packings: byte-identical")
# Without SOURCE_DATE_EPOCH the time is the commit's.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SDK_SOURCE}/.git")
  unset(ENV{SOURCE_DATE_EPOCH})
  set(ENV{TZ} UTC)
  run_step("package natively with the commit's date" COMMAND "${SDK_SOURCE}/tools/package-sdk" "${SDK_SOURCE}"
           "${WORK}/dist-dated" --native "${NATIVE_BUILD}")
  run_step("the commit's date" COMMAND "${GIT_EXECUTABLE}" -C "${SDK_SOURCE}" log -1 "--format=%cd"
           "--date=format-local:%Y-%m-%d %H:%M:%S")
  string(STRIP "${run_output}" committed)
  run_step("list the dated archive" COMMAND tar --list --verbose --full-time -f "${WORK}/dist-dated/${linux}.tar.gz")
  string(REGEX MATCHALL "[0-9]+-[0-9]+-[0-9]+ [0-9:]+ " stamps "${run_output}")
  list(REMOVE_DUPLICATES stamps)
  if(NOT stamps STREQUAL "${committed} ")
    message(FATAL_ERROR "the archive's entries are stamped ${stamps}, not with the commit's date ${committed}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} 1000000000)
endif()
# A folder that is no build tree is refused in one line, and nothing is written.
execute_process(COMMAND "${SDK_SOURCE}/tools/package-sdk" "${SDK_SOURCE}" "${WORK}/dist-refused" --native "${WORK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 2 OR NOT out STREQUAL "package-sdk: ${WORK}: not a configured build tree (no CMakeCache.txt)\n"
   OR EXISTS "${WORK}/dist-refused")
  message(FATAL_ERROR "package-sdk --native <no build tree>: exit ${status}, said:\n${out}")
endif()
set(dist "${WORK}/dist-a")
# 2001-09-09 01:46:40 UTC is 1000000000; tar prints it in the zone TZ names.
set(ENV{TZ} UTC)
run_step("list ${linux}.tar.gz" COMMAND tar --list --verbose --full-time -f "${dist}/${linux}.tar.gz")
string(REGEX REPLACE "\n$" "" listing "${run_output}")
string(REPLACE "\n" ";" listing "${listing}")
foreach(line IN LISTS listing)
  if(NOT line MATCHES "^[-d]rw[-x]r-[-x]r-[-x] 0/0 +[0-9]+ 2001-09-09 01:46:40 ${folder}(/|$)")
    message(FATAL_ERROR "${linux}.tar.gz: an entry not stamped 2001-09-09 01:46:40, 0/0, under ${folder}/:\n${line}")
  endif()
endforeach()
run_step("list ${windows}.zip" COMMAND unzip -Z -T "${dist}/${windows}.zip")
string(REPLACE "\n" ";" listing "${run_output}")
set(entries 0)
foreach(line IN LISTS listing)
  if(line MATCHES "^[-d]r")
    if(NOT line MATCHES " 20010909[.]014640 ${folder}/")
      message(FATAL_ERROR "${windows}.zip: an entry not stamped 2001-09-09 01:46:40 under ${folder}/:\n${line}")
    endif()
    math(EXPR entries "${entries} + 1")
  endif()
endforeach()
if(entries LESS 50)
  message(FATAL_ERROR "${windows}.zip: only ${entries} entries listed:\n${run_output}")
endif()

# 3 (first half). Unpacked far from the build trees, then moved.
foreach(kind linux windows)
  set(unpacked "${WORK}/${kind}")
  file(MAKE_DIRECTORY "${unpacked}")
  if(kind STREQUAL "linux")
    set(archive "${dist}/${linux}.tar.gz")
  else()
    set(archive "${dist}/${windows}.zip")
  endif()
  run_step("unpack ${kind}" DIR "${unpacked}" COMMAND "${CMAKE_COMMAND}" -E tar xf "${archive}")
  file(GLOB top RELATIVE "${unpacked}" "${unpacked}/*")
  if(NOT top STREQUAL folder)
    message(FATAL_ERROR "${archive} holds at its top ${top}, not the one folder ${folder}")
  endif()
  file(RENAME "${unpacked}/${top}" "${unpacked}/sdk")
endforeach()
set(native_sdk "${WORK}/linux/sdk")
set(windows_sdk "${WORK}/windows/sdk")

# 2. What an author needs, in each.
function(require_files sdk archive)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS "${sdk}/${file}")
      message(FATAL_ERROR "${archive} lacks ${file}")
    endif()
  endforeach()
endfunction()
set(both include/gauge/runtime.h include/gauge/abi/gauge.h include/gauge/testing.h bin/gauge-new bin/gauge-wine-run
         lib/cmake/GaugeSdk/GaugeSdkConfig.cmake lib/cmake/GaugeSdk/GaugePlugin.cmake
         lib/cmake/GaugeSdk/toolchains/i686-w64-mingw32.cmake share/gauge-sdk/assets/FTASCI10.RAW
         share/gauge-sdk/assets/switchup.wav share/gauge-sdk/assets/demo/panel.txt share/gauge-sdk/template/CMakeLists.txt
         share/gauge-sdk/template/check share/doc/gauge-sdk/gauge-authoring.md share/doc/gauge-sdk/README.md)
foreach(platform linux-x86_64:linux:gauge-host:.so win32:windows:gauge-host.exe:.dll)
  string(REPLACE ":" ";" platform "${platform}")
  list(GET platform 0 dir)
  list(GET platform 1 kind)
  list(GET platform 2 host)
  list(GET platform 3 suffix)
  string(REPLACE "gauge-host" "gauge-host-worker" worker "${host}")
  # On Windows the view's window is a program of its own beside gauge-host.exe.
  set(tools bin/gauge-pbg.exe bin/gauge-view.exe)
  if(kind STREQUAL "linux")
    set(tools bin/gauge-pbg bin/gauge-font)
  endif()
  require_files("${WORK}/${kind}/sdk" "${${kind}} archive" ${both} ${tools} bin/${host} bin/${worker}
                lib/gauge-sdk/${dir}/libgauge_runtime.a lib/gauge-sdk/${dir}/GaugeSdkTargets.cmake
                lib/gauge-sdk/${dir}/plugins/autobrake${suffix} lib/gauge-sdk/${dir}/testing/libgauge_testing.a)
endforeach()

# 2b. What both hold is the same in both.
file(GLOB_RECURSE native_files RELATIVE "${native_sdk}" "${native_sdk}/*")
set(shared 0)
foreach(file IN LISTS native_files)
  if(EXISTS "${windows_sdk}/${file}")
    require_same("${native_sdk}/${file}" "${windows_sdk}/${file}"
                 "${file} differs between the two archives: unpacked together, one would replace the other")
    math(EXPR shared "${shared} + 1")
  endif()
endforeach()
if(shared LESS 20)
  message(FATAL_ERROR "the two archives share only ${shared} files")
endif()
message(STATUS "the ${shared} files both archives hold: the same bytes")
foreach(program bin/gauge-host bin/gauge-new bin/gauge-wine-run)
  foreach(sdk "${native_sdk}" "${windows_sdk}")
    if(EXISTS "${sdk}/${program}" AND NOT IS_DIRECTORY "${sdk}/${program}")
      execute_process(COMMAND test -x "${sdk}/${program}" RESULT_VARIABLE not_executable)
      if(NOT not_executable EQUAL 0)
        message(FATAL_ERROR "${sdk}/${program} was unpacked without its execute bit")
      endif()
    endif()
  endforeach()
endforeach()
# Relocatable: no text names where it was built or packed.
foreach(sdk "${native_sdk}" "${windows_sdk}")
  file(GLOB_RECURSE texts "${sdk}/*.cmake" "${sdk}/*.json" "${sdk}/*.txt" "${sdk}/*.md" "${sdk}/bin/gauge-new"
                          "${sdk}/bin/gauge-wine-run")
  foreach(text IN LISTS texts)
    file(READ "${text}" content)
    foreach(place "${SDK_SOURCE}" "${NATIVE_BUILD}" "${WIN32_BUILD}" "${WORK}")
      string(FIND "${content}" "${place}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${text} names ${place}: the archive would work only where it was made")
      endif()
    endforeach()
  endforeach()
endforeach()

# 3. Run from the unpacked folders.
run_step("native: gauge-host --version" DIR "${native_sdk}" EXPECT "gauge-host ${version} .*linux-x86_64"
    COMMAND "${native_sdk}/bin/gauge-host" --version)
run_step("native: the demo" DIR "${native_sdk}" EXPECT "expectations +[1-9][0-9]* passed, 0 failed"
    COMMAND "${native_sdk}/bin/gauge-host")
if(NOT EXISTS "${native_sdk}/out/sheet.png")
  message(FATAL_ERROR "the unpacked native demo wrote no out/sheet.png")
endif()
run_step("native: validate a sample" DIR "${native_sdk}" EXPECT "[1-9][0-9]* checks: ([1-9][0-9]*) passed, 0 warned, 0 failed, 0 crashed, 0 timed out"
    COMMAND "${native_sdk}/bin/gauge-host" validate lib/gauge-sdk/linux-x86_64/plugins/autobrake.so --frames 200
            --quiet --out "${WORK}/validate-native")
run_step("native: view --frames 5 --screenshot" DIR "${native_sdk}"
    COMMAND "${native_sdk}/bin/gauge-host" view share/gauge-sdk/assets/demo/panel.txt --frames 5 --screenshot shot.png
            --mute --no-watch)
if(NOT EXISTS "${native_sdk}/shot.png")
  message(FATAL_ERROR "the unpacked native view saved no shot.png")
endif()
run_step("native: gauge-new" DIR "${WORK}" COMMAND "${native_sdk}/bin/gauge-new" unpacked_lamp)
file(READ "${WORK}/unpacked_lamp/CMakePresets.json" presets)
string(FIND "${presets}" "\"${native_sdk}\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "gauge-new from the unpacked SDK wrote presets that do not name it (${native_sdk}):\n${presets}")
endif()

set(wine "${windows_sdk}/bin/gauge-wine-run")
run_step("win32: gauge-host.exe --version" DIR "${windows_sdk}" EXPECT "gauge-host ${version} .*win32"
    COMMAND "${wine}" "${windows_sdk}/bin/gauge-host.exe" --version)
run_step("win32: the demo" DIR "${windows_sdk}" EXPECT "expectations +[1-9][0-9]* passed, 0 failed"
    COMMAND "${wine}" "${windows_sdk}/bin/gauge-host.exe")
if(NOT EXISTS "${windows_sdk}/out/sheet.png")
  message(FATAL_ERROR "the unpacked Windows demo wrote no out/sheet.png")
endif()
run_step("win32: validate a sample" DIR "${windows_sdk}" EXPECT "[1-9][0-9]* checks: ([1-9][0-9]*) passed, 0 warned, 0 failed, 0 crashed, 0 timed out"
    COMMAND "${wine}" "${windows_sdk}/bin/gauge-host.exe" validate lib/gauge-sdk/win32/plugins/autobrake.dll
            --frames 200 --quiet --out "Z:${WORK}/validate-win32")
# gauge-host.exe gets its window from its own build; one without it says so.
execute_process(COMMAND "${wine}" "${windows_sdk}/bin/gauge-host.exe" view share/gauge-sdk/assets/demo/panel.txt
                        --frames 5 --screenshot shot.png --mute --no-watch
                WORKING_DIRECTORY "${windows_sdk}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 AND out MATCHES "view needs the native build")
  message(STATUS "win32: view --frames 5 --screenshot: left out, this gauge-host.exe has no window")
elseif(NOT status EQUAL 0 OR NOT EXISTS "${windows_sdk}/shot.png")
  message(FATAL_ERROR "win32: view --frames 5 --screenshot failed (${status}) or saved no shot.png:\n${out}")
else()
  message(STATUS "win32: view --frames 5 --screenshot: ok")
endif()
# The artwork tool of each makes the same panel bitmap of the same picture.
set(artwork "${native_sdk}/share/gauge-sdk/template/tests/golden/switch-on.png")
run_step("native: gauge-pbg make" COMMAND "${native_sdk}/bin/gauge-pbg" make "${artwork}" --out "${WORK}/native.pbg")
run_step("win32: gauge-pbg.exe make" COMMAND "${wine}" "${windows_sdk}/bin/gauge-pbg.exe" make "Z:${artwork}"
         --out "Z:${WORK}/windows.pbg")
require_same("${WORK}/native.pbg" "${WORK}/windows.pbg" "gauge-pbg and gauge-pbg.exe made different bitmaps of ${artwork}")
message(STATUS "both archives: reproducible, complete, relocatable, and their programs run unpacked")
