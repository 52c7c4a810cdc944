# install_scaffold.cmake - the SDK as a gauge author meets it, end to end:
#
#  1. installs the native and the 32-bit Windows build trees into one prefix;
#  2. scaffolds a gauge project with the installed gauge-new, outside the source tree;
#  3. with the project's one command (./check, first in its README) configures
#     it with find_package against the prefix (its presets), builds the .so
#     and the .dll, runs its CTest tests (the scenario and the C++ test,
#     natively and under Wine), and checks both libraries' exports and
#     the DLL's imports; and that the gauge's own assets reach the build tree
#     with a build alone;
#  3b. makes the gauge draw another colour, then crash, and checks that
#     ./check fails on both targets, and its C++ test saying which pixels
#     differ, then with the crash's verdict;
#  4. compares the scenario's pictures of both targets byte for byte;
#  5. builds the same project's gauge with the SDK pulled in by add_subdirectory,
#     runs its scenario again, and checks that the plug-in's compile and link lines
#     carry the same flags as with find_package;
#  6. uses the installed C example as the authoring guide says: builds it
#     with add_gauge_plugin against the prefix and runs its scenario. Before
#     all this, every path the installed guide names under the prefix must exist.
#
#   cmake -DSDK_SOURCE=<dir> -DNATIVE_BUILD=<dir> -DWIN32_BUILD=<dir> -DWORK=<dir>
#         -DNM=<nm> -DOBJDUMP=<i686 objdump> -P install_scaffold.cmake
#
# WORK is emptied first and must lie outside the source tree. Prints
# "SKIPPED:" (CTest's skip expression) when the Windows build tree is missing.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../support/run_checked.cmake")
sdk_script_start(install_scaffold.cmake SDK_SOURCE NATIVE_BUILD WIN32_BUILD WORK NM OBJDUMP)

set(name scaffolded_lamp)
set(prefix "${WORK}/prefix")
set(project "${WORK}/projects/${name}")
# One Wine prefix for every Windows program of the run: the SDK's own.
set(ENV{WINEPREFIX} "${WIN32_BUILD}/wineprefix")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/projects")


# 1. One prefix, both platforms.
run_step("install native" COMMAND "${CMAKE_COMMAND}" --install "${NATIVE_BUILD}" --prefix "${prefix}")
run_step("install win32" COMMAND "${CMAKE_COMMAND}" --install "${WIN32_BUILD}" --prefix "${prefix}")
foreach(file bin/gauge-host bin/gauge-host.exe bin/gauge-host-worker bin/gauge-host-worker.exe bin/gauge-view.exe
             bin/gauge-new bin/gauge-wine-run bin/gauge-pbg bin/gauge-font
             include/gauge/runtime.h include/gauge/helpers.h include/gauge/testing.h include/gauge/testing_gtest.h
             lib/gauge-sdk/linux-x86_64/testing/libgauge_testing.a lib/gauge-sdk/win32/testing/libgauge_testing.a
             lib/gauge-sdk/linux-x86_64/libgauge_runtime.a lib/gauge-sdk/win32/libgauge_runtime.a
             lib/cmake/GaugeSdk/GaugeSdkConfig.cmake lib/cmake/GaugeSdk/toolchains/i686-w64-mingw32.cmake
             share/gauge-sdk/assets/FTASCI10.RAW share/gauge-sdk/assets/switchup.wav
             share/gauge-sdk/assets/switchdn.wav share/doc/gauge-sdk/gauge-authoring.md)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the installed SDK lacks ${file}")
  endif()
endforeach()
# Whatever the installed authoring guide names under the prefix is there: its
# paths under ~/gauge-sdk/ (the prefix it installs into) and under
# share/gauge-sdk/, up to the first character that cannot be a path's.
set(guide "${prefix}/share/doc/gauge-sdk/gauge-authoring.md")
file(READ "${guide}" text)
string(REGEX MATCHALL "(~/gauge-sdk/|share/gauge-sdk/)[^] \t\n`'\"(),;<>|*]*" named "${text}")
set(checked "")
foreach(path IN LISTS named)
  string(REGEX REPLACE "^~/gauge-sdk/" "" path "${path}")
  string(REGEX REPLACE "[.:]+$" "" path "${path}")
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "${guide} names ${path}, which the installed SDK lacks")
  endif()
  list(APPEND checked "${path}")
endforeach()
list(REMOVE_DUPLICATES checked)
# The paths the C authors are sent to must be among those found, or the pattern missed them.
foreach(path share/gauge-sdk/examples/c_gauge/flaps.c share/gauge-sdk/examples/c_gauge/golden/frame-0003.png
             share/gauge-sdk/examples/service_examples.cpp bin/gauge-host)
  if(NOT path IN_LIST checked)
    message(FATAL_ERROR "the paths found in ${guide} lack ${path}: ${checked}")
  endif()
endforeach()
list(LENGTH checked count)
message(STATUS "the guide's ${count} paths under the prefix: all installed")
run_step("gauge-host --version" COMMAND "${prefix}/bin/gauge-host" --version)
if(NOT run_output MATCHES "SDK version 200")
  message(FATAL_ERROR "gauge-host --version printed: ${run_output}")
endif()

# 2. The scaffold, and its refusal to write over a project.
run_step("gauge-new" COMMAND "${prefix}/bin/gauge-new" ${name} DIR "${WORK}/projects")
execute_process(COMMAND "${prefix}/bin/gauge-new" ${name} WORKING_DIRECTORY "${WORK}/projects"
                RESULT_VARIABLE status ERROR_VARIABLE out OUTPUT_QUIET)
if(status EQUAL 0 OR NOT out MATCHES "${name}: exists and is not empty")
  message(FATAL_ERROR "gauge-new over an existing project: exit ${status}, said: ${out}")
endif()
# Names that cannot be a plug-in's, each refused with a reason and nothing written.
foreach(case "9lives|starts with a letter" "my-gauge|only letters, digits and _"
             "abcdefghijabcdefghijabcdefghijabc|at most 32 characters")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 bad)
  list(GET case 1 reason)
  execute_process(COMMAND "${prefix}/bin/gauge-new" "${bad}" WORKING_DIRECTORY "${WORK}/projects"
                  RESULT_VARIABLE status ERROR_VARIABLE out OUTPUT_QUIET)
  if(status EQUAL 0 OR NOT out MATCHES "${reason}" OR EXISTS "${WORK}/projects/${bad}")
    message(FATAL_ERROR "gauge-new ${bad}: exit ${status}, said: ${out}")
  endif()
endforeach()
file(GLOB leftovers "${WORK}/projects/.gauge-new.*")
if(leftovers)
  message(FATAL_ERROR "gauge-new left temporary directories: ${leftovers}")
endif()

# 3. find_package builds and tests, both targets, by the project's one
# command, as its README says first. Compile commands for step 5 (CMake reads
# the variable from the environment).
set(ENV{CMAKE_EXPORT_COMPILE_COMMANDS} ON)
run_step("./check: both targets" DIR "${project}" COMMAND "${project}/check"
    EXPECT "100% tests passed, 0 tests failed out of 2\n.*100% tests passed, 0 tests failed out of 2\n.*check: ${name} built and passed its tests on: native win32")
unset(ENV{CMAKE_EXPORT_COMPILE_COMMANDS})
file(READ "${project}/README.md" readme)
string(FIND "${readme}" "```sh\n./check " first_command)
string(FIND "${readme}" "```sh" first_block)
if(first_command EQUAL -1 OR NOT first_command EQUAL first_block)
  message(FATAL_ERROR "${project}/README.md does not name ./check as its first command:\n${readme}")
endif()
foreach(preset native win32)
  if(NOT EXISTS "${project}/build/${preset}/compile_commands.json")
    message(FATAL_ERROR "./check left no build/${preset}/compile_commands.json")
  endif()
endforeach()
# The project's assets/ reaches build/native/assets when it is built, not
# only when configured: a new file, then a changed one.
set(artwork "${project}/assets/${name}_face.pbg")
set(artwork_copy "${project}/build/native/assets/${name}_face.pbg")
foreach(content "the first drawing" "the second drawing, longer")
  file(WRITE "${artwork}" "${content}")
  run_step("native: build after assets/${name}_face.pbg changed" DIR "${project}"
      COMMAND "${CMAKE_COMMAND}" --build --preset native)
  file(READ "${artwork_copy}" copied)
  if(NOT copied STREQUAL content)
    message(FATAL_ERROR "${artwork_copy} holds \"${copied}\" after a build, its source \"${content}\"")
  endif()
  # Older than the next edit however coarse the file system's clock.
  execute_process(COMMAND touch -d "2001-01-01 00:00:00" "${artwork_copy}")
endforeach()
file(REMOVE "${artwork}")

# By hand from the project's root, as its README says: gauge-host finds the
# plug-in in build/native (build/win32 for gauge-host.exe) without flags.
run_step("native: gauge-host run from the project root" DIR "${project}"
    COMMAND "${prefix}/bin/gauge-host" run scenario/scenario.json --out "${WORK}/by-hand-native" --quiet)
run_step("win32: gauge-host.exe run from the project root" DIR "${project}"
    COMMAND "${prefix}/bin/gauge-wine-run" "${prefix}/bin/gauge-host.exe" run scenario/scenario.json
            --out "Z:${WORK}/by-hand-win32" --quiet)
run_step("native: exports" COMMAND "${CMAKE_COMMAND}" "-DPLUGIN_DIR=${project}/build/native/plugins" -DSUFFIX=.so
    -DFORMAT=elf "-DTOOL=${NM}" -DREQUIRED=${name} -P "${SDK_SOURCE}/tests/binding/check_plugin_exports.cmake")
run_step("win32: exports and imports" COMMAND "${CMAKE_COMMAND}" "-DPLUGIN_DIR=${project}/build/win32/plugins"
    -DSUFFIX=.dll -DFORMAT=pe "-DTOOL=${OBJDUMP}" -DREQUIRED=${name}
    -P "${SDK_SOURCE}/tests/binding/check_plugin_exports.cmake")

# 3b. The C++ test fails, readably, when the gauge draws another colour and
# when it crashes; each edit of the gauge's source is undone afterwards.
set(source "${project}/src/${name}.cpp")
file(READ "${source}" original)
function(edit_gauge from to)
  string(FIND "${original}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "src/${name}.cpp no longer holds \"${from}\"")
  endif()
  string(REPLACE "${from}" "${to}" edited "${original}")
  file(WRITE "${source}" "${edited}")
endfunction()
function(cpp_test_fails what preset expect)
  run_step("${preset}: build with the gauge ${what}" DIR "${project}" COMMAND "${CMAKE_COMMAND}" --build --preset ${preset})
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --preset ${preset} -R "^${name}_test$"
                  WORKING_DIRECTORY "${project}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0 OR NOT out MATCHES "${expect}")
    message(FATAL_ERROR "${preset}: the C++ test with the gauge ${what}: exit ${status}, expected it to fail "
                        "saying \"${expect}\":\n${out}")
  endif()
  message(STATUS "${preset}: the C++ test fails with the gauge ${what}: ok")
endfunction()
# The one command fails when the gauge does, on each target, and says where.
edit_gauge("on ? MakeRGB(30, 150, 60)" "on ? MakeRGB(30, 150, 90)")
execute_process(COMMAND "${project}/check" WORKING_DIRECTORY "${project}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 1 OR NOT out MATCHES "check: failed on: native win32")
  message(FATAL_ERROR "./check with the gauge drawing another green: exit ${status}, expected 1 and "
                      "\"check: failed on: native win32\":\n${out}")
endif()
execute_process(COMMAND "${project}/check" native mac WORKING_DIRECTORY "${project}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 2 OR NOT out MATCHES "check: mac: not a target" OR out MATCHES "==> native")
  message(FATAL_ERROR "./check native mac: exit ${status}, expected 2 before building anything:\n${out}")
endif()
message(STATUS "./check fails on both targets with a failing gauge, and refuses an unknown target: ok")
foreach(preset native win32)
  edit_gauge("on ? MakeRGB(30, 150, 60)" "on ? MakeRGB(30, 150, 90)")
  cpp_test_fails("drawing another green" ${preset}
                 "switch-on.png \\(the panel, frame 2\\): [0-9]+ pixels differ by more than 0 \\(allowed 0\\), within x [0-9]+[.][.][0-9]+, y [0-9]+[.][.][0-9]+")
  edit_gauge("const bool on = SendGetInt(&gauge->message, kTagSwitch) == 1;"
             "const bool on = SendGetInt(&gauge->message, kTagSwitch) == 1;\n  if (on) *static_cast<volatile int*>(nullptr) = 1;")
  cpp_test_fails("crashing when on" ${preset} "CRASHED: ${name}[.](so|dll), gauge 'switch', DrawGauge, frame 2")
  file(WRITE "${source}" "${original}")
  run_step("${preset}: build with the gauge restored" DIR "${project}" COMMAND "${CMAKE_COMMAND}" --build --preset ${preset})
endforeach()

# 4. The same pictures from the .so and from the DLL under Wine.
file(GLOB pictures RELATIVE "${project}/build/native/${name}_scenario" "${project}/build/native/${name}_scenario/*.png")
list(LENGTH pictures count)
if(count LESS 3)
  message(FATAL_ERROR "the native scenario run wrote ${count} pictures")
endif()
# The two targets' PNG writers differ (zlib natively, stb on Windows), so
# the pictures are compared by their pixels: outputs_png_pixels writes each
# again in a form fixed by its pixels alone (tests/outputs/png_pixels.cpp).
set(pixels_tool "${NATIVE_BUILD}/tests/outputs/outputs_png_pixels")
foreach(target native win32)
  set(pixels_dir "${WORK}/pixels-${target}")
  file(REMOVE_RECURSE "${pixels_dir}")
  file(MAKE_DIRECTORY "${pixels_dir}")
  set(picture_paths "")
  foreach(picture IN LISTS pictures)
    list(APPEND picture_paths "${project}/build/${target}/${name}_scenario/${picture}")
  endforeach()
  run_step("${target}: the pictures' pixels" COMMAND "${pixels_tool}" "${pixels_dir}" ${picture_paths})
endforeach()
foreach(picture IN LISTS pictures)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/pixels-native/${picture}"
                          "${WORK}/pixels-win32/${picture}" RESULT_VARIABLE different)
  if(NOT different EQUAL 0)
    message(FATAL_ERROR "${picture} shows different pixels in the native and the Windows run")
  endif()
endforeach()
message(STATUS "pictures: ${count} with identical pixels on both targets")

# 5. add_subdirectory of the SDK's sources: the same flags, and the tests pass.
# The flags of a compile or link line that say how the plug-in is built
# (paths and file names left out).
function(plugin_flags out line)
  separate_arguments(words UNIX_COMMAND "${line}")
  set(flags "")
  foreach(word IN LISTS words)
    if(word MATCHES "^-(f|m|O|g|std=|D|W|static|shared)")
      if(NOT word MATCHES "^-Wl,--version-script=|^-W[a-z]*,-MD|^-Wl,-soname")
        list(APPEND flags "${word}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES flags)
  list(SORT flags)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

function(compile_line out build_dir)
  file(READ "${build_dir}/compile_commands.json" json)
  string(JSON entries LENGTH "${json}")
  math(EXPR last "${entries} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${json}" ${i} file)
    if(file MATCHES "/src/${name}\\.cpp$")
      string(JSON command GET "${json}" ${i} command)
      set(${out} "${command}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${build_dir}/compile_commands.json has no entry for src/${name}.cpp")
endfunction()

function(link_line out build_dir)
  execute_process(COMMAND ninja -C "${build_dir}" -t commands ${name} OUTPUT_VARIABLE commands RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ninja -t commands ${name} in ${build_dir} failed")
  endif()
  string(REPLACE "\n" ";" commands "${commands}")
  list(FILTER commands INCLUDE REGEX " -o [^ ]*plugins/${name}\\.(so|dll)")
  set(${out} "${commands}" PARENT_SCOPE)
endfunction()

set(super "${WORK}/super")
file(MAKE_DIRECTORY "${super}")
file(WRITE "${super}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(gauge_with_sdk_sources LANGUAGES C CXX)\n"
  "set(CMAKE_CXX_STANDARD 20)\n"
  "enable_testing()\n"
  "add_subdirectory(\"${SDK_SOURCE}\" gauge-sdk EXCLUDE_FROM_ALL)\n"
  "add_subdirectory(\"${project}\" ${name})\n")
foreach(preset native win32)
  set(build "${super}/build-${preset}")
  set(options "")
  set(host "${prefix}/bin/gauge-host")
  if(preset STREQUAL "win32")
    set(options "-DCMAKE_TOOLCHAIN_FILE=${SDK_SOURCE}/cmake/toolchains/i686-w64-mingw32.cmake")
    set(host "${prefix}/bin/gauge-host.exe")
  endif()
  # Only the gauge is built, and its scenario runs with the installed
  # gauge-host: its C++ test was built and run against the installed SDK
  # above, and building it here would build the whole host and GoogleTest
  # from source again, minutes on a small machine.
  run_step("${preset}: configure with add_subdirectory" COMMAND "${CMAKE_COMMAND}" -S "${super}" -B "${build}" -G Ninja
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "-DGAUGE_HOST_PROGRAM=${host}" ${options})
  run_step("${preset}: build the gauge" COMMAND "${CMAKE_COMMAND}" --build "${build}" --target ${name} -j 4)
  # The SDK as a subproject adds nothing to its parent's install (whose targets it did not build).
  run_step("${preset}: install of the project with the SDK's sources" COMMAND "${CMAKE_COMMAND}" --install "${build}"
      --prefix "${super}/installed-${preset}")
  if(EXISTS "${super}/installed-${preset}/include/gauge")
    message(FATAL_ERROR "${preset}: the SDK installed its files from inside another project")
  endif()
  run_step("${preset}: its scenario" DIR "${build}" EXPECT "100% tests passed, 0 tests failed out of 1\n"
      COMMAND "${CMAKE_CTEST_COMMAND}" --output-on-failure -R "^${name}_scenario$")

  foreach(kind compile link)
    cmake_language(CALL ${kind}_line packaged "${project}/build/${preset}")
    cmake_language(CALL ${kind}_line sources "${build}")
    plugin_flags(packaged_flags "${packaged}")
    plugin_flags(source_flags "${sources}")
    if(NOT packaged_flags STREQUAL source_flags)
      message(FATAL_ERROR "${preset}: the ${kind} flags differ\n  find_package:     ${packaged_flags}\n"
                          "  add_subdirectory: ${source_flags}")
    endif()
    set(required "")
    if(kind STREQUAL "compile")
      set(required -ffp-contract=off -fvisibility=hidden)
      if(preset STREQUAL "win32")
        list(APPEND required -msse2 -mfpmath=sse)
      endif()
    elseif(preset STREQUAL "win32")
      set(required -static-libgcc -static-libstdc++)
    endif()
    foreach(flag IN LISTS required)
      if(NOT flag IN_LIST packaged_flags)
        message(FATAL_ERROR "${preset}: the ${kind} line lacks ${flag}: ${packaged_flags}")
      endif()
    endforeach()
    message(STATUS "${preset}: ${kind} flags alike: ${packaged_flags}")
  endforeach()
endforeach()
# 6. The installed C example, used as the guide says: a project of one's own
# builds flaps.c with add_gauge_plugin, and the scenario beside it passes.
set(c_example "${WORK}/projects/c_example")
file(COPY "${prefix}/share/gauge-sdk/examples/c_gauge/" DESTINATION "${c_example}")
file(WRITE "${c_example}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(c_example LANGUAGES C CXX)\n"
  "find_package(GaugeSdk 2 REQUIRED)\n"
  "add_gauge_plugin(flaps_c SOURCES flaps.c)\n")
run_step("C example: configure with find_package" COMMAND "${CMAKE_COMMAND}" -S "${c_example}" -B "${c_example}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}")
run_step("C example: build" COMMAND "${CMAKE_COMMAND}" --build "${c_example}/build")
run_step("C example: its scenario" DIR "${c_example}" EXPECT "expectations +[1-9][0-9]* passed, 0 failed"
    COMMAND "${prefix}/bin/gauge-host" run scenario.json --plugins "${c_example}/build/plugins"
            --out "${WORK}/c-example-run")
message(STATUS "the installed SDK and a scaffolded gauge work on both targets; the C example builds and passes")
