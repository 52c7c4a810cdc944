# GaugePlugin.cmake - the settings every gauge plug-in needs, and add_gauge_plugin().
#
# Read by the SDK's own build and, installed, by GaugeSdkConfig.cmake, so a
# gauge project gets the same compile and link lines whether it pulls the SDK
# in with add_subdirectory, FetchContent or find_package(GaugeSdk). Nothing
# here relies on directory-level options: a parent project inherits none.
#
#   add_gauge_plugin(<name> SOURCES <file>... [LIBRARIES <target>...] [OUTPUT_DIRECTORY <dir>]
#                    [ASSETS <dir>])
#   gauge_add_assets(<target> DIRECTORY <dir> [DESTINATION <dir>])
#   gauge_add_plugin_test(<name> PLUGIN <plug-in target> SOURCES <file>... [LIBRARIES <target>...])
#   gauge_find_googletest()
#
# builds a plug-in the way a host loads it: <name>.so or <name>.dll (no
# "lib" prefix), the gauge runtime linked in statically, exactly the five
# DLL* exports visible and undecorated, and a link error naming DLLInit or
# DLLKill when the sources do not define it. The plug-in lands in
# GAUGE_PLUGIN_DIR (<top build dir>/plugins), where gauge-host looks for
# plug-ins named without a path; OUTPUT_DIRECTORY puts a test or probe
# plug-in somewhere else.
#
#
# ASSETS (or gauge_add_assets for any target) copies the files under <dir>
# (bitmaps, fonts, sounds) into GAUGE_ASSET_DIR (<top build dir>/assets),
# where gauge-host looks for assets named without a path. The copies are
# build steps, each depending on its source file, and the directory is
# globbed again at every build, so a changed or new file reaches the build
# tree with `cmake --build` alone.
#
# A library that must break these rules on purpose (one importing the C++
# runtime, one without the export list) is a plain add_library(... MODULE ...)
# linking GaugeSdk::gauge_abi.

include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/GaugeScenarioTest.cmake")

set(GAUGE_PLUGIN_DIR "${CMAKE_BINARY_DIR}/plugins" CACHE INTERNAL "Where gauge plug-ins are built")
set(GAUGE_ASSET_DIR "${CMAKE_BINARY_DIR}/assets" CACHE INTERNAL "Where gauge assets are copied")
set(GAUGE_PLUGIN_EXPORTS_DIR "${CMAKE_CURRENT_LIST_DIR}/exports" CACHE INTERNAL "The plug-in export lists")

# The name of this target platform in an installed SDK, where the runtime,
# the package's targets and the sample plug-ins of each platform sit side by
# side under lib/gauge-sdk/<platform>/.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(GAUGE_SDK_PLATFORM win32)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(GAUGE_SDK_PLATFORM linux-x86_64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" GAUGE_SDK_PLATFORM)
endif()

# Floating point rounds alike on both targets: no contraction into fused
# multiply-adds, and SSE2 arithmetic instead of x87 on 32-bit x86.
set(GAUGE_FP_COMPILE_OPTIONS -ffp-contract=off)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$" OR (WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4))
  list(APPEND GAUGE_FP_COMPILE_OPTIONS -msse2 -mfpmath=sse)
endif()

# A Windows plug-in or program carries the C++ runtime, libgcc and
# winpthread, so it imports only system DLLs and loads on a machine that has
# no MinGW runtime.
set(GAUGE_STATIC_RUNTIME_LINK_OPTIONS "")
if(MINGW)
  set(GAUGE_STATIC_RUNTIME_LINK_OPTIONS -static -static-libgcc -static-libstdc++)
endif()

# A Windows plug-in's debug information is DWARF 4: the DWARF 5 that GCC
# writes by default is more than dbghelp (Wine's included) reads, and
# gauge-host's verdicts name a fault's function and line through dbghelp.
set(GAUGE_DEBUG_INFO_COMPILE_OPTIONS "")
if(MINGW)
  set(GAUGE_DEBUG_INFO_COMPILE_OPTIONS "$<$<CONFIG:Debug,RelWithDebInfo>:-gdwarf-4>")
endif()

# gauge_plugin_requirements(<target> <INTERFACE|PRIVATE>): the compile and
# link settings of code that goes into a plug-in, on a target's own
# properties (INTERFACE for the runtime, which hands them to every plug-in).
function(gauge_plugin_requirements target scope)
  target_compile_options(${target} ${scope} ${GAUGE_FP_COMPILE_OPTIONS} ${GAUGE_DEBUG_INFO_COMPILE_OPTIONS}
    "$<$<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>>:-fvisibility=hidden>")
  target_link_options(${target} ${scope} ${GAUGE_STATIC_RUNTIME_LINK_OPTIONS})
endfunction()

# The files under DIRECTORY (relative to the calling CMakeLists.txt), copied
# by the custom target <target>_assets, which <target> depends on.
function(gauge_add_assets target)
  cmake_parse_arguments(PARSE_ARGV 1 GA "" "DIRECTORY;DESTINATION" "")
  if(NOT GA_DIRECTORY)
    message(FATAL_ERROR "gauge_add_assets(${target}): DIRECTORY is required")
  endif()
  if(NOT GA_DESTINATION)
    set(GA_DESTINATION "${GAUGE_ASSET_DIR}")
  endif()
  get_filename_component(source "${GA_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${source}")
    message(FATAL_ERROR "gauge_add_assets(${target}): ${source} is not a directory")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${source}" "${source}/*")
  set(copies "")
  foreach(file IN LISTS files)
    set(copy "${GA_DESTINATION}/${file}")
    get_filename_component(copy_dir "${copy}" DIRECTORY)
    add_custom_command(OUTPUT "${copy}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${copy_dir}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${source}/${file}" "${copy}"
      DEPENDS "${source}/${file}"
      COMMENT "Copying asset ${file}"
      VERBATIM)
    list(APPEND copies "${copy}")
  endforeach()
  add_custom_target(${target}_assets DEPENDS ${copies})
  add_dependencies(${target} ${target}_assets)
endfunction()

function(add_gauge_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 GP "" "OUTPUT_DIRECTORY;ASSETS" "SOURCES;LIBRARIES")
  if(NOT GP_SOURCES)
    message(FATAL_ERROR "add_gauge_plugin(${name}): SOURCES is required")
  endif()
  if(NOT TARGET GaugeSdk::gauge_runtime)
    message(FATAL_ERROR "add_gauge_plugin(${name}): the gauge runtime is not known; use find_package(GaugeSdk) "
                        "or add_subdirectory(<gauge SDK source>) first")
  endif()
  if(NOT GP_OUTPUT_DIRECTORY)
    set(GP_OUTPUT_DIRECTORY "${GAUGE_PLUGIN_DIR}")
  endif()
  add_library(${name} MODULE ${GP_SOURCES})
  target_link_libraries(${name} PRIVATE GaugeSdk::gauge_runtime ${GP_LIBRARIES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${GP_OUTPUT_DIRECTORY}"
    RUNTIME_OUTPUT_DIRECTORY "${GP_OUTPUT_DIRECTORY}")
  # All five exports must be defined: the gauge source's DLLInit and DLLKill,
  # said at link time rather than when a host fails to load the library, and
  # the runtime's three, which also pulls them out of the static runtime when
  # the gauge calls no host service that would.
  set(symbol_prefix "")
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(symbol_prefix "_")
  endif()
  foreach(export DLLInit DLLKill DLLGetSDKVersion DLLInitPrivate DLLGetReferenceNumber)
    target_link_options(${name} PRIVATE "-Wl,--require-defined=${symbol_prefix}${export}")
  endforeach()
  if(WIN32)
    # The .def file names the five exports without decoration and nothing else.
    target_sources(${name} PRIVATE "${GAUGE_PLUGIN_EXPORTS_DIR}/gauge_plugin.def")
    target_link_options(${name} PRIVATE -Wl,--kill-at -Wl,--exclude-all-symbols)
  else()
    target_link_options(${name} PRIVATE
      "-Wl,--version-script=${GAUGE_PLUGIN_EXPORTS_DIR}/gauge_plugin.map" -Wl,--no-undefined)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${GAUGE_PLUGIN_EXPORTS_DIR}/gauge_plugin.map")
  endif()
  if(GP_ASSETS)
    gauge_add_assets(${name} DIRECTORY "${GP_ASSETS}")
  endif()
endfunction()

# gauge_add_plugin_test(<name> PLUGIN <plug-in target> SOURCES <file>... [LIBRARIES <target>...])
#
# A C++ test program of the plug-in through the test API (gauge/testing.h,
# GaugeSdk::testing), registered with CTest. The program sees the built
# plug-in's path as the string macro GAUGE_TEST_PLUGIN (under Wine as a
# Windows path), and runs in the calling CMakeLists.txt's directory, so
# golden pictures are named relative to it. LIBRARIES are linked besides
# GaugeSdk::testing; without it the program links GoogleTest's main
# (GTest::gtest_main, which gauge_find_googletest() finds).
# For 32-bit Windows CTest starts it through the toolchain's Wine runner.
function(gauge_add_plugin_test name)
  cmake_parse_arguments(PARSE_ARGV 1 PT "" "PLUGIN" "SOURCES;LIBRARIES")
  if(NOT PT_PLUGIN OR NOT PT_SOURCES)
    message(FATAL_ERROR "gauge_add_plugin_test(${name}): PLUGIN and SOURCES are required")
  endif()
  if(NOT TARGET GaugeSdk::testing)
    message(FATAL_ERROR "gauge_add_plugin_test(${name}): this SDK has no test library (GaugeSdk::testing) for "
                        "${GAUGE_SDK_PLATFORM}")
  endif()
  if(NOT PT_LIBRARIES)
    set(PT_LIBRARIES GTest::gtest_main)
  endif()
  set(plugin "$<TARGET_FILE:${PT_PLUGIN}>")
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set(plugin "Z:${plugin}")
  endif()
  add_executable(${name} ${PT_SOURCES})
  target_link_libraries(${name} PRIVATE GaugeSdk::testing ${PT_LIBRARIES})
  target_compile_definitions(${name} PRIVATE "GAUGE_TEST_PLUGIN=\"${plugin}\"")
  add_dependencies(${name} ${PT_PLUGIN})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# gauge_find_googletest(): GoogleTest for the platform being built for, as
# GTest::gtest_main, GTest::gtest and GTest::gmock; sets GAUGE_GOOGLETEST_FOUND.
# Natively it is the system's (find_package(GTest)); for 32-bit Windows it
# is built from Debian's sources (GAUGE_GTEST_SOURCE_DIR, /usr/src/googletest
# of the package googletest) with the cross compiler, once per build tree.
macro(gauge_find_googletest)
  if(TARGET GTest::gtest_main)
    set(GAUGE_GOOGLETEST_FOUND TRUE)
  elseif(CMAKE_CROSSCOMPILING)
    set(GAUGE_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources to build for the target")
    set(GAUGE_GOOGLETEST_FOUND FALSE)
    if(EXISTS "${GAUGE_GTEST_SOURCE_DIR}/CMakeLists.txt")
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
      set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
      add_subdirectory("${GAUGE_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
      set(GAUGE_GOOGLETEST_FOUND TRUE)
    endif()
  else()
    find_package(GTest QUIET)
    set(GAUGE_GOOGLETEST_FOUND ${GTest_FOUND})
  endif()
endmacro()
